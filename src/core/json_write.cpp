#include "core/json_write.h"

#include <fmt/format.h>

#include <cmath>

namespace orlin::core::json {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629 §4: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the current run of bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8 (RFC 8259 §8.1): bytes that form no character (a name or header
      // as a server sent it) become U+FFFD, so a reader never meets a malformed string.
      if (const std::size_t n = utf8_sequence_length(s.substr(i)); n > 0) {
        i += n;
        continue;
      }
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!need_comma_.empty()) {
    if (need_comma_.back() == '1') out_.push_back(',');
    need_comma_.back() = '1';
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  need_comma_.push_back('0');
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_.push_back('0');
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", u);
  return *this;
}

Writer& Writer::value(std::int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", i);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  out_ += std::isfinite(d) ? format_f64(d) : "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  out_ += to_text(v);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // Valid JSON holds non-ASCII bytes only inside strings, so mending malformed UTF-8 (text
  // stored by an older version, say) keeps the structure and only makes the output valid.
  std::size_t run = 0;
  for (std::size_t i = 0; i < json_text.size();) {
    if (static_cast<unsigned char>(json_text[i]) < 0x80) {
      ++i;
    } else if (const std::size_t n = utf8_sequence_length(json_text.substr(i)); n > 0) {
      i += n;
    } else {
      out_.append(json_text.substr(run, i - run));
      out_ += "\xEF\xBF\xBD";
      run = ++i;
    }
  }
  out_.append(json_text.substr(run));
  return *this;
}

namespace {

// Works on whole seconds plus nanoseconds so that milliseconds far outside the range of a
// 64-bit nanosecond count still format.
std::string format_parts(std::int64_t secs, std::int64_t nanos) {
  using namespace std::chrono;
  std::int64_t day_count = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t sod = secs - day_count * 86400;
  year_month_day ymd{sys_days{days{day_count}}};

  std::string out;
  int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {
    out = fmt::format("{:04}", y);
  } else {
    out = fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -static_cast<long>(y) : y);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), sod / 3600, (sod / 60) % 60, sod % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out.push_back('Z');
  return out;
}

std::pair<std::int64_t, std::int64_t> split(std::int64_t count, std::int64_t per_second) {
  std::int64_t secs = count / per_second;
  std::int64_t rest = count % per_second;
  if (rest < 0) {
    rest += per_second;
    secs -= 1;
  }
  return {secs, rest};
}

}  // namespace

std::string format_rfc3339_auto(SysNanos t) {
  auto [secs, ns] = split(t.time_since_epoch().count(), 1'000'000'000);
  return format_parts(secs, ns);
}

std::string format_rfc3339_auto_ms(std::int64_t ms) {
  auto [secs, rest] = split(ms, 1000);
  return format_parts(secs, rest * 1'000'000);
}

}  // namespace orlin::core::json
