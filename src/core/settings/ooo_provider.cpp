/*
 * Translates an out-of-office record to and from the JSON that Graph and Gmail use for automatic
 * replies. Going out, RFC 3339 window texts are parsed into UTC instants and written as Graph's
 * offset-less date-times or Gmail's epoch milliseconds; coming back, both forms end as
 * whole-second UTC text with "Z". What Gmail cannot express becomes a warning beside the document,
 * whereas a window bound that cannot be parsed fails the whole conversion. The low-level parsers
 * report a bare reason, and the outer functions wrap it in a `ProviderError` that quotes the
 * offending value.
 */
#include "core/settings/ooo_provider.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

#include "core/provider/headers.h"

namespace orlin::core {
namespace {

using json::Value;

// An instant as whole seconds since the Unix epoch (floor) and the nanoseconds past them.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Every text these functions produce is RFC 3339 with a four-digit year, so instants are
// kept within 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z.
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Views of string literals, so a reason may outlive the scanner that returned it.
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// The UTC zone names Graph and Windows use; compared after trimming and ASCII upper case.
constexpr std::array<std::string_view, 9> kUtcZoneNames = {
    "Z",
    "UTC",
    "GMT",
    "+00:00",
    "ETC/UTC",
    "ETC/GMT",
    "UTC+00:00",
    "GREENWICH STANDARD TIME",
    "COORDINATED UNIVERSAL TIME",
};

constexpr std::string_view kAudienceNone = "none";
constexpr std::string_view kAudienceContacts = "contactsOnly";
constexpr std::string_view kAudienceAll = "all";

constexpr std::string_view kSingleBodyWarning =
    "Gmail has a single auto-reply body; the internal/external split is not honoured \u2014 "
    "the EXTERNAL body is used for everyone (lossy).";
constexpr std::string_view kInternalOnlyWarning =
    "Gmail cannot restrict the responder to internal-only; while enabled it replies to "
    "external senders too (lossy \u2014 set audience to contacts to narrow).";

// A small scanner over date-time text; each failure is the reason quoted in the refusal.
class Scanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return s_[i_];
  }

  // Reads exactly `n` digits, leading zeros allowed, with no sign or spaces. The callers ask for
  // at most four, so the sum fits an `int`.
  Result<int, std::string_view> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return fail(kPrematureEnd);
      const char c = s_[i_];
      if (c < '0' || c > '9') return fail(kInvalidCharacters);
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }

  // One of the characters of `set`; returns which.
  Result<char, std::string_view> one_of(std::string_view set) {
    if (at_end()) return fail(kPrematureEnd);
    const char c = s_[i_];
    if (set.find(c) == std::string_view::npos) return fail(kInvalidCharacters);
    ++i_;
    return c;
  }

  // "." and one or more digits, when a '.' follows; the nanoseconds (digits past the
  // ninth are dropped).
  Result<std::uint32_t, std::string_view> fraction() {
    // At the end of the text `peek` gives no value, which differs from '.', so a missing fraction
    // is simply zero.
    if (peek() != '.') return 0u;
    ++i_;
    std::uint32_t nanos = 0;
    int count = 0;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Later digits are still consumed, or they would be taken for the offset or trailing input.
      // Nine digits reach at most 999999999, which fits 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
      ++count;
      ++i_;
    }
    if (count == 0) return fail(at_end() ? kPrematureEnd : kInvalidCharacters);
    // Pads to nine places: ".25" gives 25 after two digits, then seven multiplications make it
    // 250000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Date and wall time without offset: "YYYY-MM-DD" sep "HH:MM:SS" [fraction], as seconds
// since the epoch read as UTC. Second 60 (a leap second) folds into the next second.
Result<UtcTime, std::string_view> scan_local(Scanner& sc, std::string_view separators) {
  const int year = TRY(sc.digits(4));
  TRY(sc.one_of("-"));
  const int month = TRY(sc.digits(2));
  TRY(sc.one_of("-"));
  const int day = TRY(sc.digits(2));
  TRY(sc.one_of(separators));
  const int hour = TRY(sc.digits(2));
  TRY(sc.one_of(":"));
  const int minute = TRY(sc.digits(2));
  TRY(sc.one_of(":"));
  const int second = TRY(sc.digits(2));
  const std::uint32_t nanos = TRY(sc.fraction());

  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // `ok` refuses days the month lacks, such as 2023-02-29, before the day count is taken.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(kOutOfRange);
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The date gives whole days and the time is added: 23:59:60 adds 86400, which is 00:00:00 of the
  // next day.
  return UtcTime{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

// Needed although the year has four digits: an offset or second 60 can still push the instant
// outside, as 0000-01-01T00:00:00+01:00 lies an hour before the first one allowed. Passing it on
// would give `format_utc_seconds` a year outside 0000 to 9999.
Result<UtcTime, std::string_view> in_range(UtcTime t) {
  if (t.seconds < kMinSeconds || t.seconds > kMaxSeconds) return fail(kOutOfRange);
  return t;
}

// RFC 3339 section 5.6 date-time: "T" (or "t") between date and time, and an offset of
// "Z" (or "z") or a sign with hours and minutes.
Result<UtcTime, std::string_view> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  UtcTime t = TRY(scan_local(sc, "Tt"));
  const char zone = TRY(sc.one_of("Zz+-"));
  if (zone == '+' || zone == '-') {
    const int hours = TRY(sc.digits(2));
    TRY(sc.one_of(":"));
    const int minutes = TRY(sc.digits(2));
    if (hours > 23 || minutes > 59) return fail(kOutOfRange);
    const std::int64_t offset = hours * 3600 + minutes * 60;
    // A positive offset means local time is ahead of UTC and is taken off: 11:00:00+02:00 becomes
    // 09:00:00 UTC.
    t.seconds += zone == '+' ? -offset : offset;
  }
  if (!sc.at_end()) return fail(kTrailing);
  return in_range(t);
}

// Graph's "%Y-%m-%dT%H:%M:%S%.f": no offset, an optional fraction.
Result<UtcTime, std::string_view> parse_graph_local(std::string_view text) {
  Scanner sc(text);
  UtcTime t = TRY(scan_local(sc, "T"));
  if (!sc.at_end()) return fail(kTrailing);
  return in_range(t);
}

// Division rounding down; plain `/` rounds towards zero, which is one too high for negative
// quotients that do not come out even. With `b` at 86400, -1 gives -1 instead of 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// "YYYY-MM-DDTHH:MM:SS" of an in-range instant, in UTC.
std::string format_utc_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // Rounding the days down keeps this within 0 to 86399: second -1 is day -1 with rest 86399,
  // printed as 1969-12-31T23:59:59.
  const std::int64_t rest = seconds - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rest / 3600, rest / 60 % 60, rest % 60);
}

std::string normalised(std::int64_t seconds) { return format_utc_seconds(seconds) + "Z"; }

ProviderError not_rfc3339(std::string_view text, std::string_view reason) {
  return ProviderError::unsupported(
      fmt::format("out-of-office window '{}' is not RFC-3339: {}", text, reason));
}

// A member of an object; a key given twice counts as its last value, as a map would hold
// it. Null for anything that is not an object.
const Value* member(const Value& v, std::string_view key) {
  // The result points into `v`, which must outlive it.
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  const Value* found = nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->as_string() : nullptr;
}

std::optional<bool> bool_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&m->v)) return *b;
  return std::nullopt;
}

// Empty text counts as absent, the inverse of `ooo_to_graph_json`, which writes an absent message
// as empty text.
std::optional<std::string> non_empty_string_member(const Value& v, std::string_view key) {
  const auto* s = string_member(v, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A decimal integer with an optional sign, within the signed 64-bit range.
Result<std::int64_t, std::string_view> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(std::string_view("no digits"));
  // Accumulate towards the sign so that the most negative value fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(std::string_view("invalid digit found in string"));
    const int d = c - '0';
    if (negative) {
      // Tested before the multiplication because signed overflow is undefined. The smallest value
      // ends in 8: with `v` at -922337203685477580 a digit 8 passes and gives exactly that value,
      // while a 9 makes the limit -922337203685477579 and is refused.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return fail(std::string_view("number too small to fit in a signed 64-bit integer"));
      }
      v = v * 10 - d;
    } else {
      // The mirror case: the largest value ends in 7, so after 922337203685477580 a 7 passes and
      // an 8 is refused.
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return fail(std::string_view("number too large to fit in a signed 64-bit integer"));
      }
      v = v * 10 + d;
    }
  }
  return v;
}

// The text has no offset of its own, so the zone has to say UTC; callers pass a time already
// converted to it.
Value window_object(std::string date_time) {
  Value::Object o;
  o.push_back({"dateTime", std::move(date_time)});
  o.push_back({"timeZone", "UTC"});
  return sorted_object(std::move(o));
}

}  // namespace

// The fraction is dropped, not rounded: 2024-05-01T11:00:00.9+02:00 gives "2024-05-01T09:00:00".
Result<std::string, ProviderError> rfc3339_to_graph_datetime(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return fail(not_rfc3339(text, t.error()));
  return format_utc_seconds(t->seconds);
}

// Keeps milliseconds and drops what is finer. Times before 1970 work because the seconds are
// floored: 1969-12-31T23:59:59.250Z is -1000 + 250 = -750.
Result<std::int64_t, ProviderError> rfc3339_to_epoch_ms(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return fail(not_rfc3339(text, t.error()));
  return t->seconds * 1000 + static_cast<std::int64_t>(t->nanos / 1'000'000);
}

Result<json::Value, ProviderError> ooo_to_graph_json(const OutOfOffice& ooo) {
  // Both ends are needed for a window. With the responder on and one end or none, the status is
  // `alwaysEnabled` and no window is written; the texts are then not parsed either.
  const bool scheduled = ooo.enabled && ooo.start && ooo.end;
  const std::string_view status = !ooo.enabled ? "disabled"
                                  : scheduled  ? "scheduled"
                                               : "alwaysEnabled";
  std::string_view audience = kAudienceNone;
  switch (ooo.external_audience) {
    case OooAudience::None:
      audience = kAudienceNone;
      break;
    case OooAudience::Contacts:
      audience = kAudienceContacts;
      break;
    case OooAudience::All:
      audience = kAudienceAll;
      break;
  }
  Value::Object setting;
  setting.push_back({"status", std::string(status)});
  setting.push_back({"internalReplyMessage", ooo.internal_html.value_or("")});
  setting.push_back({"externalReplyMessage", ooo.external_html.value_or("")});
  setting.push_back({"externalAudience", std::string(audience)});
  if (scheduled) {
    auto start = TRY(rfc3339_to_graph_datetime(*ooo.start));
    auto end = TRY(rfc3339_to_graph_datetime(*ooo.end));
    setting.push_back({"scheduledStartDateTime", window_object(std::move(start))});
    setting.push_back({"scheduledEndDateTime", window_object(std::move(end))});
  }
  Value::Object document;
  document.push_back({"automaticRepliesSetting", sorted_object(std::move(setting))});
  return Value(std::move(document));
}

Result<ProviderJson, ProviderError> ooo_to_gmail_json(const OutOfOffice& ooo) {
  // The external body wins whenever it is present, even if empty; the internal one is used only
  // when there is no external body.
  std::string body = ooo.external_html   ? *ooo.external_html
                     : ooo.internal_html ? *ooo.internal_html
                                         : std::string();
  std::vector<std::string> warnings;
  // Equal bodies, or just one of them, lose no text in the merge and give no warning.
  if (ooo.internal_html && ooo.external_html && *ooo.internal_html != *ooo.external_html) {
    warnings.emplace_back(kSingleBodyWarning);
  }
  // A responder that is off answers nobody, so its audience is not worth a warning.
  if (ooo.enabled && ooo.external_audience == OooAudience::None) {
    warnings.emplace_back(kInternalOnlyWarning);
  }
  Value::Object doc;
  doc.push_back({"enableAutoReply", ooo.enabled});
  doc.push_back({"responseSubject", ooo.subject.value_or("Out of office")});
  doc.push_back({"responseBodyHtml", std::move(body)});
  doc.push_back({"restrictToContacts", ooo.external_audience == OooAudience::Contacts});
  // Not every Gmail account may restrict to its domain, so the narrowing is never asked
  // for; the internal-only warning says what that costs.
  doc.push_back({"restrictToDomain", false});
  // Gmail takes these int64 fields as decimal strings.
  if (ooo.start) doc.push_back({"startTime", std::to_string(TRY(rfc3339_to_epoch_ms(*ooo.start)))});
  // Unlike the Graph form, each bound is written on its own and also while the responder is off,
  // so a malformed one fails the conversion in either state.
  if (ooo.end) doc.push_back({"endTime", std::to_string(TRY(rfc3339_to_epoch_ms(*ooo.end)))});
  return make_provider_json(sorted_object(std::move(doc)), std::move(warnings));
}

// Reads one end of a scheduled window as UTC text. An offset in the date-time settles it at once;
// otherwise the zone must be a known UTC name before the time is parsed as UTC. A step that fails
// gives an error rather than an absent bound, which `ooo_to_graph_json` would turn into
// `alwaysEnabled` if the record were written back.
Result<std::string, ProviderError> graph_scheduled_window(const json::Value& setting,
                                                          std::string_view key) {
  const Value* window = member(setting, key);
  if (!window) {
    return fail(ProviderError::remote(
        fmt::format("Graph automaticRepliesSetting status is `scheduled` but `{}` is absent \u2014 "
                    "refusing to invent the window (fail-closed)",
                    key)));
  }
  const std::string* date_time = string_member(*window, "dateTime");
  if (!date_time) {
    return fail(
        ProviderError::remote(fmt::format("Graph `{}` is missing its `dateTime` field", key)));
  }
  const std::string* zone_member = string_member(*window, "timeZone");
  // A missing zone matches none of the UTC names, so a time without an offset is refused rather
  // than assumed to be UTC.
  const std::string_view zone = zone_member ? std::string_view(*zone_member) : std::string_view();

  // A dateTime that carries its own offset says everything; the zone cannot change it.
  if (auto t = parse_rfc3339(*date_time)) return normalised(t->seconds);

  const std::string_view trimmed_zone = trim_white_space(zone);
  const std::string upper_zone = ascii_upper(trimmed_zone);
  bool utc = false;
  for (auto name : kUtcZoneNames) utc = utc || upper_zone == name;
  if (!utc) {
    return fail(ProviderError::unsupported(fmt::format(
        "out-of-office window '{}' is in time zone '{}', which this build cannot resolve "
        "without a time-zone database \u2014 refusing rather than reading it as UTC "
        "(fail-closed; never a silent wrong time)",
        *date_time, trimmed_zone)));
  }
  // The zone is known to be UTC by now, so the wall time needs no shift:
  // 2024-05-01T09:00:00.0000000 becomes 2024-05-01T09:00:00Z.
  auto t = parse_graph_local(*date_time);
  if (!t) {
    return fail(ProviderError::unsupported(fmt::format(
        "out-of-office window '{}' is not a Graph dateTime: {}", *date_time, t.error())));
  }
  return normalised(t->seconds);
}

Result<OutOfOffice, ProviderError> ooo_from_graph_json(const json::Value& value) {
  // Takes both the wrapped document that `ooo_to_graph_json` builds and the bare setting object.
  const Value* wrapped = member(value, "automaticRepliesSetting");
  const Value& setting = wrapped ? *wrapped : value;

  const std::string* status = string_member(setting, "status");
  if (!status) {
    return fail(ProviderError::remote(
        "Graph automaticRepliesSetting is missing `status` \u2014 refusing to assume the "
        "auto-reply state (fail-closed; a default would read as OFF)"));
  }
  // Must come before `enabled` is derived: that test counts everything but `disabled` as on, so an
  // unknown status would switch replies on.
  if (*status != "disabled" && *status != "scheduled" && *status != "alwaysEnabled") {
    return fail(ProviderError::remote(fmt::format(
        "unrecognised Graph automaticRepliesSetting status '{}' \u2014 refusing to guess "
        "whether auto-replies are on (fail-closed)",
        *status)));
  }
  OutOfOffice out;
  out.enabled = *status != "disabled";

  // Missing or not a string: the narrowest audience. An unknown name is refused rather
  // than read as something wider or narrower than the mailbox has.
  if (const std::string* audience = string_member(setting, "externalAudience")) {
    if (*audience == kAudienceNone) {
      out.external_audience = OooAudience::None;
    } else if (*audience == kAudienceContacts) {
      out.external_audience = OooAudience::Contacts;
    } else if (*audience == kAudienceAll) {
      out.external_audience = OooAudience::All;
    } else {
      return fail(ProviderError::remote(fmt::format(
          "unrecognised Graph externalAudience '{}' \u2014 refusing to guess the auto-reply "
          "audience (fail-closed; never a silent widen)",
          *audience)));
    }
  }
  // For the other statuses window members are ignored and both bounds stay absent, even if the
  // JSON holds dates.
  if (*status == "scheduled") {
    out.start = TRY(graph_scheduled_window(setting, "scheduledStartDateTime"));
    out.end = TRY(graph_scheduled_window(setting, "scheduledEndDateTime"));
  }
  out.internal_html = non_empty_string_member(setting, "internalReplyMessage");
  out.external_html = non_empty_string_member(setting, "externalReplyMessage");
  return out;
}

// Three outcomes: a UTC text, an empty optional for no bound (absent, null, blank or zero), or an
// error for a value that is not usable epoch milliseconds.
Result<std::optional<std::string>, ProviderError> gmail_vacation_window(const json::Value& document,
                                                                        std::string_view key) {
  const Value* v = member(document, key);
  if (!v || v->is_null()) return std::optional<std::string>{};

  std::int64_t ms = 0;
  if (const auto* s = v->as_string()) {
    const auto trimmed = trim_white_space(*s);
    if (trimmed.empty()) return std::optional<std::string>{};
    auto parsed = parse_i64(trimmed);
    if (!parsed) {
      return fail(ProviderError::unsupported(fmt::format(
          "Gmail vacation `{}` value '{}' is not epoch-millis: {}", key, *s, parsed.error())));
    }
    ms = *parsed;
  } else if (const auto* i = std::get_if<std::int64_t>(&v->v)) {
    ms = *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&v->v);
             u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The condition has already kept out values above the signed maximum, so the cast is exact;
    // larger ones fall to the refusal below.
    ms = static_cast<std::int64_t>(*u);
  } else {
    return fail(ProviderError::unsupported(
        fmt::format("Gmail vacation `{}` value {} is not epoch-millis", key, json::to_text(*v))));
  }
  if (ms == 0) return std::optional<std::string>{};  // Gmail's "no bound"

  // Floor, so that times before 1970 land in the right second.
  const std::int64_t seconds = floor_div(ms, 1000);
  // A plain number can be any size, so the range is checked here before formatting. Flooring makes
  // -1500 ms second -2, 1969-12-31T23:59:58Z.
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    return fail(ProviderError::unsupported(
        fmt::format("out-of-office window epoch-millis {} is out of representable range", ms)));
  }
  return std::optional<std::string>(normalised(seconds));
}

Result<OutOfOffice, ProviderError> ooo_from_gmail_json(const json::Value& value) {
  OutOfOffice out;
  // A domain-restricted responder answers nobody outside: the narrowest audience.
  if (bool_member(value, "restrictToDomain") == true) {
    out.external_audience = OooAudience::None;
  } else if (bool_member(value, "restrictToContacts") == true) {
    out.external_audience = OooAudience::Contacts;
  } else {
    // `ooo_to_gmail_json` writes false for both restrictions when the audience is `None`, so such
    // a record reads back as `All`.
    out.external_audience = OooAudience::All;
  }
  // A missing or non-boolean switch reads as off, where the Graph reader refuses a missing status.
  out.enabled = bool_member(value, "enableAutoReply").value_or(false);
  out.start = TRY(gmail_vacation_window(value, "startTime"));
  out.end = TRY(gmail_vacation_window(value, "endTime"));
  out.external_html = non_empty_string_member(value, "responseBodyHtml");
  // An empty HTML body has already become absent, so the plain-text body steps in for it too.
  if (!out.external_html)
    out.external_html = non_empty_string_member(value, "responseBodyPlainText");
  out.subject = non_empty_string_member(value, "responseSubject");
  return out;
}

}  // namespace orlin::core
