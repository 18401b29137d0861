/*
 * Reads JSON text into Value trees and writes trees back as text. A Parser moves one index over a
 * borrowed input: parse_value looks at the next byte, picks the reader for that kind of value and
 * calls itself for nested ones. Failures travel up as Error results whose line and column come
 * from the index at that moment, so bytes are often consumed before an error is built. The depth
 * counter is the other shared state: a successful begin_container needs one matching
 * leave_container.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json_write.h"

namespace orlin::core::json {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes surrogates as readily as any other value, so the caller has to rule them out first.
// U+20AC, for example, becomes the three bytes E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8 (RFC 3629): no overlongs, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only encode values below 0x80, and F5 and up
    // because they would start past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lead byte alone lets some bad sequences through: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate D800 and F4 90 80 80 to 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Kinds must match before contents are compared, so an unsigned 5, a signed 5 and 5.0 are three
// different values. Objects compare in stored order, so the same members in another order are
// unequal.
bool Value::operator==(const Value& o) const {
  if (v.index() != o.v.index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.v);
        if constexpr (std::is_same_v<T, double>) {
          // NaN counts as equal to NaN here, so a tree that holds one still equals its copy.
          return a == b || (std::isnan(a) && std::isnan(b));
        } else {
          return a == b;
        }
      },
      v);
}

// Keeps only a view of the input, so the text has to outlive the parser.
Parser::Parser(std::string_view input, int depth_limit)
    : input_(input), remaining_depth_(depth_limit) {}

std::optional<unsigned char> Parser::peek() const {
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

std::optional<unsigned char> Parser::peek_after_whitespace() {
  while (index_ < input_.size() && is_ws(static_cast<unsigned char>(input_[index_]))) ++index_;
  return peek();
}

Error Parser::error_at(std::size_t i, std::string message) const {
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (input_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return Error{std::move(message), line, i - start};
}

Error Parser::error(std::string message) const { return error_at(index_, std::move(message)); }

Error Parser::peek_error(std::string message) const {
  return error_at(std::min(input_.size(), index_ + 1), std::move(message));
}

// Consumes each byte before comparing it, so the column of a mismatch includes the wrong byte.
// What follows the literal is not checked: the x in nullx is left for expect_end.
Result<void, Error> Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= input_.size()) return fail(error("EOF while parsing a value"));
    char c = input_[index_++];
    if (c != expected) return fail(error("expected ident"));
  }
  return {};
}

// Checks the grammar by hand while gathering the integer digits, then picks the kind: integers
// that fit come from significand, the rest go through strtod on the same bytes.
Result<Value, Error> Parser::parse_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++index_;
  }
  // Integer part.
  if (index_ >= input_.size()) return fail(error("EOF while parsing a value"));
  unsigned char first = static_cast<unsigned char>(input_[index_++]);
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = 0;
  if (first == '0') {
    auto nx = peek();
    // A leading zero must stand alone, so 01 is rejected at the position of the 1.
    if (nx && *nx >= '0' && *nx <= '9') return fail(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (auto nx = peek()) {
      if (*nx < '0' || *nx > '9') break;
      std::uint64_t digit = *nx - '0';
      // Tested before multiplying, since unsigned arithmetic would wrap silently. After
      // 1844674407370955161, a digit 5 gives a limit of 1844674407370955161 and fits, while a 6
      // lowers the limit to 1844674407370955160 and sets overflow. Later digits are still
      // consumed, so index_ ends behind the number.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return fail(error("invalid number"));
  }
  if (overflow) is_float = true;
  // Fraction.
  if (peek() == '.') {
    ++index_;
    bool any = false;
    while (auto nx = peek()) {
      if (*nx < '0' || *nx > '9') break;
      any = true;
      ++index_;
    }
    if (!any) {
      if (index_ < input_.size()) return fail(peek_error("invalid number"));
      return fail(peek_error("EOF while parsing a value"));
    }
    is_float = true;
  }
  // Exponent.
  if (auto nx = peek(); nx && (*nx == 'e' || *nx == 'E')) {
    ++index_;
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++index_;
    if (index_ >= input_.size()) return fail(error("EOF while parsing a value"));
    unsigned char d = static_cast<unsigned char>(input_[index_++]);
    if (d < '0' || d > '9') return fail(error("invalid number"));
    while (auto more = peek()) {
      if (*more < '0' || *more > '9') break;
      ++index_;
    }
    is_float = true;
  }
  if (!is_float) {
    if (!negative) return Value(significand);
    // "-0" and magnitudes past the 64-bit range become floating point.
    if (significand == 0) return Value(-0.0);
    // The negative range reaches one further than the positive one, hence the + 1. The unsigned
    // subtraction avoids a signed overflow: 5 becomes 2^64 - 5, which converts to -5, and 2^63
    // converts to INT64_MIN.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Value(static_cast<std::int64_t>(0 - significand));
    }
  }
  std::string text(input_.substr(start, index_ - start));
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // 1e999 becomes infinite and fails, whereas a number too small for a double is not treated as an
  // error.
  if (std::isinf(d)) return fail(error("number out of range"));
  return Value(d);
}

// Reads the four digits after the u. index_ must not be past the end of input, because the
// subtraction is unsigned.
Result<std::uint16_t, Error> Parser::decode_hex_escape() {
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return fail(error("EOF while parsing a string"));
  }
  std::uint16_t v = 0;
  bool ok = true;
  // A bad digit does not stop the loop; all four bytes are consumed first, so the error position
  // is the same whichever digit was wrong.
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(static_cast<unsigned char>(input_[index_ + k]));
    if (h < 0) ok = false;
    v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
  }
  index_ += 4;
  if (!ok) return fail(error("invalid escape"));
  return v;
}

Result<void, Error> Parser::parse_unicode_escape(std::string& out) {
  std::uint16_t n = TRY(decode_hex_escape());
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (index_ >= input_.size()) return fail(error("EOF while parsing a string"));
  if (input_[index_++] != '\\') return fail(error("unexpected end of hex escape"));
  if (index_ >= input_.size()) return fail(error("EOF while parsing a string"));
  if (input_[index_++] != 'u') return fail(error("unexpected end of hex escape"));
  std::uint16_t n2 = TRY(decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  // Each surrogate carries ten bits. D83D DE00 gives 0x3D and 0x200, which join to 0xF600, and
  // adding 0x10000 yields U+1F600.
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  push_utf8(out, cp);
  return {};
}

Result<void, Error> Parser::parse_escape(std::string& out) {
  if (index_ >= input_.size()) return fail(error("EOF while parsing a string"));
  char c = input_[index_++];
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return fail(error("invalid escape"));
  }
  return {};
}

// Copies runs of ordinary bytes in one go, and escapes append to the same buffer, so the result
// owns its text.
Result<std::string, Error> Parser::parse_string_body() {
  std::string out;
  while (true) {
    std::size_t start = index_;
    while (index_ < input_.size()) {
      unsigned char c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    std::string_view chunk = input_.substr(start, index_ - start);
    if (index_ == input_.size()) return fail(error("EOF while parsing a string"));
    out.append(chunk);
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      ++index_;
      // Only raw bytes can fail this check, since escapes are encoded as whole sequences. The
      // quote is already consumed, so the error points there and not at the bad byte.
      if (!valid_utf8(out)) return fail(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      ++index_;
      TRY(parse_escape(out));
      continue;
    }
    ++index_;
    return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// The bracket is still unread at the check, so a depth error points at it. A limit of 128 admits
// 127 nested containers, because the count may not reach zero.
Result<void, Error> Parser::begin_container() {
  if (--remaining_depth_ == 0) {
    // Undone on failure, so leave_container must be called only after success.
    ++remaining_depth_;
    return fail(peek_error("recursion limit exceeded"));
  }
  ++index_;
  return {};
}

// Returns false at the closing bracket without consuming it; end_array does that. Pass first as
// true until an element has been read, since no comma is expected before it.
Result<bool, Error> Parser::next_array_element(bool first) {
  auto p = peek_after_whitespace();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') return false;
  if (first) return true;
  if (*p != ',') return fail(peek_error("expected `,` or `]`"));
  ++index_;
  auto q = peek_after_whitespace();
  if (!q) return fail(peek_error("EOF while parsing a value"));
  if (*q == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Works like next_array_element but also insists on a quote. The quote stays unread, and the
// caller must consume it before parse_string_body.
Result<bool, Error> Parser::next_object_key(bool first) {
  auto p = peek_after_whitespace();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p == '}') return false;
  if (first) {
    if (*p == '"') return true;
    return fail(peek_error("key must be a string"));
  }
  if (*p != ',') return fail(peek_error("expected `,` or `}`"));
  ++index_;
  auto q = peek_after_whitespace();
  if (!q) return fail(peek_error("EOF while parsing a value"));
  if (*q == '"') return true;
  if (*q == '}') return fail(peek_error("trailing comma"));
  return fail(peek_error("key must be a string"));
}

Result<void, Error> Parser::object_colon() {
  auto p = peek_after_whitespace();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p != ':') return fail(peek_error("expected `:`"));
  ++index_;
  return {};
}

// From parse_value the bracket is known to be next; the other branches serve callers that stop
// reading early. If only the 1 of [1,2] was read, the comma is skipped and the error points at the
// 2.
Result<void, Error> Parser::end_array() {
  auto p = peek_after_whitespace();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') {
    ++index_;
    return {};
  }
  if (*p == ',') {
    ++index_;
    auto q = peek_after_whitespace();
    if (q == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

Result<void, Error> Parser::end_object() {
  auto p = peek_after_whitespace();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p == '}') {
    ++index_;
    return {};
  }
  if (*p == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

// On success index_ stands just after the value. Each nested value is a recursive call, so the
// depth limit is also what bounds the stack use.
Result<Value, Error> Parser::parse_value() {
  auto p = peek_after_whitespace();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      ++index_;
      TRY(parse_ident("ull"));
      return Value(nullptr);
    case 't':
      ++index_;
      TRY(parse_ident("rue"));
      return Value(true);
    case 'f':
      ++index_;
      TRY(parse_ident("alse"));
      return Value(false);
    case '"': {
      ++index_;
      return Value(TRY(parse_string_body()));
    }
    case '[': {
      TRY(begin_container());
      Value::Array arr;
      bool first = true;
      while (true) {
        auto more = next_array_element(first);
        if (!more) {
          // The depth is given back on failure too, or a caller that goes on with this parser
          // would have fewer levels left.
          leave_container();
          return fail(std::move(more).error());
        }
        if (!*more) break;
        first = false;
        auto elem = parse_value();
        if (!elem) {
          leave_container();
          return fail(std::move(elem).error());
        }
        arr.push_back(std::move(*elem));
      }
      leave_container();
      TRY(end_array());
      return Value(std::move(arr));
    }
    case '{': {
      TRY(begin_container());
      Value::Object obj;
      bool first = true;
      // The lambda lets TRY leave the loop at any failing step while leave_container below still
      // runs exactly once.
      auto body = [&]() -> Result<void, Error> {
        while (true) {
          bool more = TRY(next_object_key(first));
          if (!more) return {};
          first = false;
          ++index_;  // the key's opening quote
          std::string key = TRY(parse_string_body());
          TRY(object_colon());
          Value val = TRY(parse_value());
          // Appended without a search for an equal key, so duplicates reach the record readers,
          // which judge them.
          obj.push_back(Member{std::move(key), std::move(val)});
        }
      };
      auto r = body();
      leave_container();
      TRY(std::move(r));
      TRY(end_object());
      return Value(std::move(obj));
    }
    default:
      if (*p == '-' || (*p >= '0' && *p <= '9')) return parse_number();
      return fail(peek_error("expected value"));
  }
}

Result<void, Error> Parser::expect_end() {
  if (peek_after_whitespace()) return fail(peek_error("trailing characters"));
  return {};
}

Result<Value, Error> parse(std::string_view text, int depth_limit) {
  Parser p(text, depth_limit);
  Value v = TRY(p.parse_value());
  TRY(p.expect_end());
  return v;
}

// Takes the shortest scientific form and only moves the decimal point. Up to 16 digits before the
// point, or up to four zeros right after it, are written out; beyond that an exponent is used.
std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also catches negative zero, which a comparison with 0 would miss; it becomes -0.0.
  if (std::signbit(d)) out.push_back('-');
  double a = std::fabs(d);
  if (a == 0) return out + "0.0";
  // Shortest round-trip digits and decimal exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // 1200 has digits 12 and exponent 3, so k is 2 and kk is 4, giving 1200.0.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has digits 12 and kk -3, so three zeros come before the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    // 1.5e-7 has digits 15 and kk -6; the exponent written is kk - 1.
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& v) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return a ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          return fmt::format("integer `{}`", a);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("floating point `{}`", format_f64(a));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "string " + quote_debug(a);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      v.v);
}

namespace {

void append_text(std::string& out, const Value& v);

// Appends to one buffer all the way down. The integer kinds look alike in the text, so a signed 5
// is read back as an unsigned one.
void append_text(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += a ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", a);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no spelling for NaN or the infinities, so they become null and do not survive
          // a round trip.
          if (std::isfinite(a)) {
            out += format_f64(a);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_escaped(out, a);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out.push_back(',');
            append_text(out, a[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out.push_back(',');
            append_escaped(out, a[i].key);
            out.push_back(':');
            append_text(out, a[i].value);
          }
          out.push_back('}');
        }
      },
      v.v);
}

}  // namespace

std::string to_text(const Value& v) {
  std::string out;
  append_text(out, v);
  return out;
}

}  // namespace orlin::core::json
