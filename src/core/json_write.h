#pragma once
// Compact JSON output, written by hand beside each record in its declaration order.
//
// `Writer` appends to a string and places commas itself; keys are written in the order
// they are given. Optional fields choose per field between leaving the key out and
// writing null (`opt_null`). Writing never fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace orlin::core::json {

// Appends `s` as a JSON string: quotes, backslash, and control characters escaped (\b \t
// \n \f \r in short form, others as \u00XX); well-formed UTF-8 as is; every byte that is
// not part of a well-formed UTF-8 character as U+FFFD, so the output is always valid UTF-8.
void append_escaped(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::uint64_t u);
  Writer& value(std::uint32_t u) { return value(static_cast<std::uint64_t>(u)); }
  Writer& value(std::int64_t i);
  Writer& value(int i) { return value(static_cast<std::int64_t>(i)); }
  Writer& value(double d);  // NaN and infinities as null
  Writer& value(const Value& v);
  // Appends already-valid JSON text as one value (malformed UTF-8 in it as U+FFFD).
  Writer& raw(std::string_view json_text);

  // key + value shorthands
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // The key is always written; an absent value as null.
  template <class T>
  Writer& field_or_null(std::string_view k, const std::optional<T>& v) {
    key(k);
    return v ? value(*v) : null();
  }
  // The key is left out when the value is absent.
  template <class T>
  Writer& field_if(std::string_view k, const std::optional<T>& v) {
    if (v) field(k, *v);
    return *this;
  }

  std::string& out() { return out_; }
  // Call before writing a value by hand (through out()), so that the comma is placed.
  void before_value();

 private:
  std::string& out_;
  // Whether the next value in the innermost open container needs a comma first.
  std::string need_comma_;  // one char per level: '0' or '1'
  bool after_key_ = false;
};

// Instants with nanosecond resolution in UTC, as "2024-05-01T09:30:00.250Z": the fraction
// is left out for a whole second, else 3, 6 or 9 digits as the value needs; years outside
// 0..9999 carry a sign and at least four digits.
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
std::string format_rfc3339_auto(SysNanos t);
// The same instant from milliseconds since the Unix epoch.
std::string format_rfc3339_auto_ms(std::int64_t ms);

}  // namespace orlin::core::json
