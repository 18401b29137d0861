#pragma once
// The wire codecs every Gmail request and response path shares: header lookup in a Gmail
// "headers" array, numbers sent either as JSON numbers or as decimal strings, strict
// unpadded base64url (RFC 4648 §5), and percent-encoding of values placed in URLs
// (RFC 3986 unreserved characters kept). Also the small JSON accessors the Gmail model
// reads with. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace orlin::gmail {

// The member `key` of an object (the first entry with that key); null for anything else.
const core::json::Value* member(const core::json::Value& v, std::string_view key);
// The member as a string, if it is one.
const std::string* string_member(const core::json::Value& v, std::string_view key);
// The member as an array, if it is one.
const core::json::Value::Array* array_member(const core::json::Value& v, std::string_view key);
// The value at an RFC 6901 JSON Pointer ("" is the value itself); null when it does not
// resolve. `pointer_mut` is the same on a mutable tree.
const core::json::Value* pointer(const core::json::Value& v, std::string_view ptr);
core::json::Value* pointer_mut(core::json::Value& v, std::string_view ptr);

// The value text of the first entry whose "name" equals `name` ignoring ASCII case and
// whose "value" is a string; entries with a non-string value are passed over.
std::optional<std::string> header(const core::json::Value& headers, std::string_view name);

// A non-negative integer number, or a string of an optional '+' and decimal digits that
// fits 64 bits. Nothing else.
std::optional<std::uint64_t> as_u64(const core::json::Value& v);

// base64url without pad characters.
std::string encode_base64url(std::span<const std::uint8_t> bytes);
std::string encode_base64url(std::string_view bytes);
// Outer white space trimmed, then only unpadded base64url with zero leftover bits; none
// otherwise.
std::optional<std::string> decode_base64url(std::string_view text);

// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string url_encode(std::string_view text);

}  // namespace orlin::gmail

namespace orlin::gmail {
// A Gmail identifier that may stand in a URL path as it is: non-empty, ASCII letters,
// digits, '-' and '_' only.
bool is_safe_gmail_id(std::string_view id);
}  // namespace orlin::gmail
