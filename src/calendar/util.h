#pragma once
// Small text helpers shared by the calendar sources: ASCII case, decimal numbers in the
// forms the calendar texts allow, and the date-time forms the library writes.

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlin::calendar::util {

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits with an optional leading "+", fitting T (unsigned).
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal digits with an optional "+" or "-", fitting T (signed).
template <class T>
std::optional<T> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Years the library writes and reads; instants outside are refused rather than wrapped.
inline constexpr int kMinYear = 1;
inline constexpr int kMaxYear = 9999;

inline bool representable(date::sys_seconds t) {
  const auto days = std::chrono::floor<date::days>(t);
  const date::year_month_day ymd{days};
  return int(ymd.year()) >= kMinYear && int(ymd.year()) <= kMaxYear;
}

// "%Y-%m-%dT%H:%M:%SZ".
inline std::string rfc3339_utc(date::sys_seconds t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}
// "%Y%m%dT%H%M%SZ".
inline std::string basic_utc(date::sys_seconds t) { return date::format("%Y%m%dT%H%M%SZ", t); }

// An RFC 3339 date-time with "Z" or a numeric offset ("T" or "t", fraction allowed), as
// UTC at whole seconds (the fraction dropped, toward the past) and the fraction in
// nanoseconds. Trimmed by the caller.
std::optional<date::sys_seconds> parse_rfc3339(std::string_view s, std::string* error = nullptr,
                                               std::int64_t* fraction_ms = nullptr);

}  // namespace orlin::calendar::util

namespace orlin::calendar::util {

// A URL for error texts and diagnostics: scheme, host (port kept) and path, without user
// information, query or fragment.
std::string redact_url(std::string_view url);
// The URL itself, unless it carries user information; then its redacted form.
std::string display_url(std::string_view url);

}  // namespace orlin::calendar::util
