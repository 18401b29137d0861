#pragma once
// The bound on the number of JSON values a REST answer may hold before it is parsed, and the
// one reading of an answer's body under it.
//
// A parsed value costs tens of bytes whatever its text: an answer at the size ceiling made
// of tiny values would take over ten times its size in memory. Neither Gmail nor Graph
// answers with more values than the bound (a Gmail thread of a hundred messages in full, or
// a Graph page of a hundred messages, holds some tens of thousands). Error bodies are held
// to the same bound: a server's 4xx or 5xx may be as large as a page. Pure apart from a
// counter; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace orlin::rest {

inline constexpr std::size_t kMaxJsonValues = 2'000'000;

// The number of values in a JSON text, at least: separators and openings outside strings.
std::size_t json_value_count(std::string_view text);

struct JsonBodyError {
  enum class Kind : std::uint8_t {
    TooManyValues,  // more than kMaxJsonValues: not parsed at all
    Malformed,      // not one JSON value: `parser_text` is the parser's message
  };
  Kind kind = Kind::Malformed;
  std::string parser_text;
};

// An answer's body as one JSON value, parsed only when it holds no more than kMaxJsonValues
// values.
Result<core::json::Value, JsonBodyError> parse_json_body(std::string_view body);

// Why `service`'s answer could not be read: "<service> answer too large to read: over N JSON
// values" or "malformed <service> JSON: <parser's message>".
std::string json_body_error_text(const JsonBodyError& e, std::string_view service);

// How many bodies `parse_json_body` has handed to the parser in this process: lets a test see
// that an answer is read once, and that a body over the bound is not read at all.
std::uint64_t json_bodies_parsed();

}  // namespace orlin::rest
