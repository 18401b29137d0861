#pragma once
// Byte and text codecs the credentials layer shares: SHA-256, Base64 (RFC 4648 §4 and §5),
// hexadecimal, UTF-8 checks and the quoted debug form of a text used inside messages.
// Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orlin::auth {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Standard alphabet ("+" "/"), padded with "=" to a multiple of four.
std::string base64_std_encode(std::span<const std::uint8_t> bytes);
// URL-safe alphabet ("-" "_"), no padding (RFC 7636 §4.1, RFC 7515 §2).
std::string base64url_nopad_encode(std::span<const std::uint8_t> bytes);

// Strict decoding of the standard alphabet in canonical padded form: the length a multiple
// of four, "=" only as the last one or two characters, unused bits zero. The error
// describes the fault ("invalid length 5", "invalid byte 0x2a at offset 3", ...).
Result<std::vector<std::uint8_t>, std::string> base64_std_decode(std::string_view text);
// The URL-safe alphabet without padding, also accepting padding (JWT segments).
Result<std::vector<std::uint8_t>, std::string> base64url_decode_lenient(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> bytes);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);

// The text in double quotes, a backslash before a quote or a backslash, "\t" "\r" "\n" "\0"
// for those characters, and "\u{hex}" for other control and invisible characters.
std::string quoted(std::string_view s);
// A single character between single quotes, escaped the same way ("\'" for the quote).
std::string quoted_char(std::string_view one_char);

// Decodes one UTF-8 character at the front of `s` (valid input assumed); sets `len`.
char32_t decode_utf8_at(std::string_view s, std::size_t& len);

}  // namespace orlin::auth
