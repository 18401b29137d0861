/*
 * Measures a JSON text in one scan that allocates nothing, and lets a body reach the parser only
 * when the count is within the bound. A process-wide counter records the bodies that get that far.
 */
#include "rest/json_bound.h"

#include <atomic>

namespace orlin::rest {

namespace {

std::atomic<std::uint64_t> bodies_parsed{0};

}  // namespace

std::size_t json_value_count(std::string_view text) {
  // One stands for the outermost value: `[1,2]` gives 1 + 1 + 1 = 3. An empty container counts one
  // too many, so `[]` gives 2.
  std::size_t count = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character; otherwise `\"` would end the string early.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++count;
    }
  }
  return count;
}

Result<core::json::Value, JsonBodyError> parse_json_body(std::string_view body) {
  if (json_value_count(body) > kMaxJsonValues) {
    return fail(JsonBodyError{JsonBodyError::Kind::TooManyValues, {}});
  }
  bodies_parsed.fetch_add(1, std::memory_order_relaxed);
  auto parsed = core::json::parse(body);
  if (!parsed) return fail(JsonBodyError{JsonBodyError::Kind::Malformed, parsed.error().text()});
  return std::move(*parsed);
}

std::string json_body_error_text(const JsonBodyError& e, std::string_view service) {
  switch (e.kind) {
    case JsonBodyError::Kind::TooManyValues:
      return std::string(service) + " answer too large to read: over " +
             std::to_string(kMaxJsonValues) + " JSON values";
    case JsonBodyError::Kind::Malformed:
      return "malformed " + std::string(service) + " JSON: " + e.parser_text;
  }
  return {};
}

std::uint64_t json_bodies_parsed() { return bodies_parsed.load(std::memory_order_relaxed); }

}  // namespace orlin::rest
