/*
 * Reads a JSON command payload in one forward pass and yields an index into the caller's name list
 * plus the other values, still uninterpreted. `read_command_envelope` looks at the first character
 * and hands objects to `read_object` and arrays to `read_array`; both give the tag's value to
 * `read_tag_value`. They share one parser, so an error is placed by how far that parser has got.
 * `check_trailing` is a separate later step on the same payload, starting from the end offset
 * stored here.
 */
#include "core/command_envelope.h"

#include "core/json_fields.h"

namespace orlin::core {
namespace {

using json::Error;
using json::Parser;
using json::Value;

// An error made by a visitor carries the position the reader has reached.
Error at_reader(const Parser& p, Error e) {
  // Only the message is carried over; the place is the parser's current one, so this has to run
  // before anything more is consumed.
  Error positioned = p.error(std::move(e.message));
  return positioned;
}

// Reads a command name where the reader stands: a string naming one of `names`. Other
// values are consumed as far as needed to describe them, as the position rule expects.
Result<std::size_t, Error> read_tag_value(Parser& p, std::span<const std::string_view> names) {
  auto peek = p.peek_after_whitespace();
  if (!peek) return fail(p.peek_error("EOF while parsing a value"));
  Value found;
  switch (*peek) {
    case '"': {
      p.eat();
      std::string s = TRY(p.parse_string_body());
      // The match is exact and case-sensitive, and the position in `names` is what ends up in
      // `out.index`.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return i;
      }
      return fail(at_reader(p, json::unknown_variant(s, names)));
    }
    case 'n':
      p.eat();
      TRY(p.parse_ident("ull"));
      found = nullptr;
      break;
    case 't':
      p.eat();
      TRY(p.parse_ident("rue"));
      found = true;
      break;
    case 'f':
      p.eat();
      TRY(p.parse_ident("alse"));
      found = false;
      break;
    // The bracket is left unread, so `{"command": [1]}` fails at column 12, just before it, while
    // the scalar in `{"command": 9}` is read first and fails at column 13.
    case '[':
      return fail(at_reader(p, json::invalid_type_desc("sequence", "variant identifier")));
    case '{':
      return fail(at_reader(p, json::invalid_type_desc("map", "variant identifier")));
    default:
      if (*peek == '-' || (*peek >= '0' && *peek <= '9')) {
        found = TRY(p.parse_number());
        break;
      }
      return fail(p.peek_error("expected value"));
  }
  return fail(at_reader(p, json::invalid_type(found, "variant identifier")));
}

Result<void, Error> read_object(Parser& p, std::string_view tag,
                                std::span<const std::string_view> names, CommandEnvelope& out) {
  bool first = true;
  bool have_tag = false;
  while (true) {
    bool more = TRY(p.next_object_key(first));
    if (!more) break;
    first = false;
    p.eat();
    std::string key = TRY(p.parse_string_body());
    if (key == tag) {
      if (have_tag) {
        // The reader still skips the blanks after the key before the failure is placed.
        p.peek_after_whitespace();
        return fail(at_reader(p, json::duplicate_field(tag)));
      }
      TRY(p.object_colon());
      out.index = TRY(read_tag_value(p, names));
      have_tag = true;
    } else {
      TRY(p.object_colon());
      Value v = TRY(p.parse_value());
      // A repeated key other than the tag is not refused here; both entries are held.
      out.entries.push_back(json::Member{std::move(key), std::move(v)});
    }
  }
  TRY(p.end_object());
  // Absence is known only once the object has closed, so the position lies behind the brace:
  // column 17 for `{"request_id": 7}`.
  if (!have_tag) return fail(at_reader(p, json::missing_field(tag)));
  return {};
}

Result<void, Error> read_array(Parser& p, std::string_view tag,
                               std::span<const std::string_view> names, CommandEnvelope& out) {
  out.from_array = true;
  bool more = TRY(p.next_array_element(true));
  if (!more) {
    TRY(p.end_array());
    return fail(at_reader(p, json::missing_field(tag)));
  }
  // In the array form the tag has no key, so it must be the first element.
  out.index = TRY(read_tag_value(p, names));
  while (TRY(p.next_array_element(false))) {
    out.elements.push_back(TRY(p.parse_value()));
  }
  TRY(p.end_array());
  return {};
}

}  // namespace

Result<CommandEnvelope, Error> read_command_envelope(std::string_view payload,
                                                     std::string_view tag,
                                                     std::span<const std::string_view> names,
                                                     std::string_view enum_description,
                                                     int depth_limit) {
  Parser p(payload, depth_limit);
  CommandEnvelope out;
  auto peek = p.peek_after_whitespace();
  if (!peek) return fail(p.peek_error("EOF while parsing a value"));
  if (*peek == '{' || *peek == '[') {
    TRY(p.begin_container());
    // The result is held rather than unwrapped at once, so that the container is left on failure
    // as well as on success.
    auto r = *peek == '{' ? read_object(p, tag, names, out) : read_array(p, tag, names, out);
    p.leave_container();
    TRY(std::move(r));
  } else {
    // A scalar is parsed whole (its own syntax errors first), then refused.
    Value v = TRY(p.parse_value());
    return fail(at_reader(p, json::invalid_type(v, enum_description)));
  }
  out.end_offset = p.index();
  return out;
}

Result<void, Error> check_trailing(std::string_view payload, std::size_t end_offset) {
  // A fresh parser over the whole payload, not over the remainder, keeps line and column counted
  // from the payload's start.
  Parser p(payload);
  p.set_index(end_offset);
  return p.expect_end();
}

}  // namespace orlin::core
