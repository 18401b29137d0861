#pragma once
// The one strict JSON reader of the daemon.
//
// It accepts RFC 8259 text, keeps object entries in payload order (duplicate keys
// included), tracks line and column, and produces the exact messages that the host
// protocol documents. Two layers:
//
//  * `Parser`: a byte-level reader over one payload. Callers that must judge parts of a
//    payload while they read it (the host-command decoder judges the tag before the rest
//    of the object is read) use its primitives directly; each primitive reports errors
//    with the position rule of the byte it failed on.
//  * `parse` / `parse_value`: a whole value as a generic tree (`Value`), which record
//    readers (json_fields.h) then walk without positions.
//
// Positions: `line` counts from 1; `column` is the number of bytes of that line up to and
// including the last byte the reader examined (0 for an empty payload). An error made
// while looking at a byte not yet consumed counts that byte ("peek" position); an error
// made after consuming bytes counts up to the last consumed one.
//
// Thread-safety: a Parser is used by one thread; Values are plain data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace orlin::core::json {

inline constexpr int kDefaultDepthLimit = 128;

// One failure of the reader or of a record reader. `line` 0 means "no position".
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when the error has a position.
  std::string text() const;
  bool has_position() const { return line != 0; }
  bool operator==(const Error&) const = default;
};

struct Member;

// A generic JSON tree. Integers without fraction or exponent are kept exactly:
// non-negative ones that fit 64 bits as `std::uint64_t`, negative ones that fit as
// `std::int64_t`; everything else numeric (fractions, exponents, "-0", integers beyond
// 64 bits) is a `double`.
struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v;  // defaults to null, the first alternative

  // Constructors are defined after `Member` is complete.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::uint64_t u);
  Value(std::int64_t i);
  Value(double d);
  Value(std::string s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }

  bool operator==(const Value&) const;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v(b) {}
inline Value::Value(std::uint64_t u) : v(u) {}
inline Value::Value(std::int64_t i) : v(i) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(Array a) : v(std::move(a)) {}
inline Value::Value(Object o) : v(std::move(o)) {}

// Byte-level reader. Every method that can fail returns the error with its position.
class Parser {
 public:
  explicit Parser(std::string_view input, int depth_limit = kDefaultDepthLimit);

  // Skips JSON whitespace (space, tab, line feed, carriage return) and returns the next
  // byte without consuming it, or nullopt at the end of input.
  std::optional<unsigned char> peek_after_whitespace();
  std::optional<unsigned char> peek() const;
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  // Moves the read position (positions in messages still count from the input's start).
  void set_index(std::size_t i) { index_ = i; }
  std::string_view input() const { return input_; }

  // Errors positioned at the last consumed byte / at the next (peeked) byte.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;

  // Parses one value (whitespace first) into a tree, honouring the depth limit.
  Result<Value, Error> parse_value();
  // Parses a string whose opening quote was already consumed; unescapes it.
  Result<std::string, Error> parse_string_body();
  // After the top-level value: only whitespace may follow ("trailing characters").
  Result<void, Error> expect_end();

  // Object and array walking, for callers that read a container piece by piece. Each
  // follows the same rules as parse_value. `begin_*` consumes the bracket after the depth
  // check; `next_*` reports whether another entry follows (consuming the comma);
  // `object_colon` consumes the colon after a key; `end_*` consumes the closing bracket.
  Result<void, Error> begin_container();  // depth check + eat; call when peek is [ or {
  void leave_container() { ++remaining_depth_; }
  Result<bool, Error> next_array_element(bool first);
  Result<bool, Error> next_object_key(bool first);  // true: positioned at a key's quote
  Result<void, Error> object_colon();
  Result<void, Error> end_array();
  Result<void, Error> end_object();

  // Parses a number starting at the current byte ('-' or a digit).
  Result<Value, Error> parse_number();
  // Parses the rest of a literal after its first byte was consumed ("ull", "rue", "alse").
  Result<void, Error> parse_ident(std::string_view rest);

 private:
  Result<void, Error> parse_escape(std::string& out);
  Result<void, Error> parse_unicode_escape(std::string& out);
  Result<std::uint16_t, Error> decode_hex_escape();
  Error error_at(std::size_t index, std::string message) const;

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_;
};

// Parses a whole payload: one value, then only whitespace.
Result<Value, Error> parse(std::string_view text, int depth_limit = kDefaultDepthLimit);

// The kind of a value as error messages name it: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

// The shortest decimal form of a double that reads back to the same number, always with a
// fraction or an exponent ("1.0", "1e20", "1.8446744073709552e19", "1.5e-7"). NaN and the
// infinities are written "NaN", "inf" and "-inf".
std::string format_f64(double d);

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters; the debug form used inside messages.
std::string quote_debug(std::string_view s);

// Compact JSON text of a tree (entries in stored order).
std::string to_text(const Value& v);

}  // namespace orlin::core::json
