/*
 * Parses RFC 3339 date-times into UTC seconds and cuts URLs down to a form fit for error texts.
 * The parser walks fixed columns for date and time, then an optional fraction, then the zone, and
 * tests the date and time ranges only once the whole text has the right shape. Of the URL
 * functions, display_url looks for user information and hands a URL that has it to redact_url.
 */
#include "calendar/util.h"

namespace orlin::calendar::util {

namespace {

std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<date::sys_seconds> parse_rfc3339(std::string_view s, std::string* error,
                                               std::int64_t* fraction_ms) {
  if (fraction_ms) *fraction_ms = 0;
  auto bad = [&](const char* why) -> std::optional<date::sys_seconds> {
    if (error) *error = why;
    return std::nullopt;
  };
  // RFC 3339 §5.6: date-fullyear "-" date-month "-" date-mday "T" time-hour ":" ...
  auto y = digits(s, 0, 4);
  // The length test covers the fixed columns up to index 18, so the separator reads below stay in
  // bounds.
  if (!y || s.size() < 19 || s[4] != '-') return bad("input contains invalid characters");
  auto mo = digits(s, 5, 2);
  if (!mo || s[7] != '-') return bad("input contains invalid characters");
  auto d = digits(s, 8, 2);
  if (!d) return bad("input contains invalid characters");
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad("input contains invalid characters");
  auto h = digits(s, 11, 2);
  auto mi = digits(s, 14, 2);
  auto se = digits(s, 17, 2);
  if (!h || !mi || !se || s[13] != ':' || s[16] != ':')
    return bad("input contains invalid characters");
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t ms = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the third are read but dropped, and a shorter fraction is padded below: .5
      // gives 5, then 50, then 500, while .1239 gives 123.
      if (i - start < 3) ms = ms * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return bad("input contains invalid characters");
    for (std::size_t k = i - start; k < 3; ++k) ms *= 10;
    if (fraction_ms) *fraction_ms = ms;
  }
  if (i >= s.size()) return bad("premature end of input");
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    auto oh = digits(s, i + 1, 2);
    auto om = digits(s, i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':')
      return bad("input contains invalid characters");
    if (*oh > 23 || *om > 59) return bad("input is out of range");
    // Subtracted from the local time at the end: 08:00:00+02:00 has offset 7200 and becomes
    // 06:00:00 UTC.
    offset = sign * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return bad("input contains invalid characters");
  }
  if (i != s.size()) return bad("trailing input");
  const date::year_month_day ymd{date::year{*y}, date::month{unsigned(*mo)},
                                 date::day{unsigned(*d)}};
  // Second 60 is let through for leap seconds and rolls over in the sum, so 23:59:60Z becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return bad("input is out of range");
  const auto t = date::sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi} +
                 std::chrono::seconds{*se} - std::chrono::seconds{offset};
  return date::sys_seconds{t};
}

}  // namespace orlin::calendar::util

namespace orlin::calendar::util {

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url.substr(0, url.find_first_of("?#")));
  }
  const auto rest = url.substr(scheme_end + 3);
  const auto auth_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, auth_end);
  // The last @ counts, so a@b@host leaves host; searching only the authority keeps an @ in the
  // path from being taken for user information.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string path;
  if (auth_end != std::string_view::npos && rest[auth_end] == '/') {
    const auto p = rest.substr(auth_end);
    path = std::string(p.substr(0, p.find_first_of("?#")));
  }
  return std::string(url.substr(0, scheme_end + 3)) + std::string(authority) + path;
}

std::string display_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto rest = url.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // An @ after the authority is not user information, so a URL with one only in its query comes
  // back whole.
  if (authority.find('@') == std::string_view::npos) return std::string(url);
  return redact_url(url);
}

}  // namespace orlin::calendar::util
