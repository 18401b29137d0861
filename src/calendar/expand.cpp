/*
 * Turns one stored calendar event, with its RRULE, RDATEs, EXDATEs and overrides, into the
 * occurrences that touch a time window. parse_rule reads the rule text, DateIter walks it period
 * by period and hands out local dates in ascending order, and expand_stored turns those dates into
 * UTC instants, merges the RDATEs in and applies exclusions, overrides and limits. Stepping on
 * local dates lets an instance keep its wall-clock time when the UTC offset changes. A series that
 * cannot be expanded faithfully comes back as its single stored event marked unsupported, whereas
 * unreadable stored data of a series is an error.
 */
#include "calendar/expand.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "calendar/machine_zone.h"
#include "calendar/model.h"
#include "calendar/tz.h"
#include "calendar/util.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

using core::trim_white_space;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds the periods one DateIter tries, including those without a date. A daily rule with
// BYMONTH=2 and BYMONTHDAY=30 matches no day, and without a bound next() would search on for it.
constexpr std::int64_t kMaxPeriods = 100'000;
// Bounds the instances taken from the rule, among them those before the window; RDATEs are not
// counted. Reaching it marks the result truncated.
constexpr std::int64_t kMaxInstants = 100'000;

bool in_range(date::sys_days d) {
  const int y = int(date::year_month_day{d}.year());
  return y >= util::kMinYear && y <= util::kMaxYear;
}

unsigned month_length(int year, unsigned month) {
  return unsigned((date::year{year} / date::month{month} / date::last).day());
}

// Empty pieces are kept, and empty text gives one empty piece. parse_rule relies on this: it skips
// an empty part, as after a trailing semicolon, but refuses BYDAY= because its single item is too
// short.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::int64_t to_ms(UtcTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<int> weekday_token(std::string_view text) { return weekday_code(util::upper(text)); }

// Returns nullopt for any part it does not know or cannot read, because ignoring a part such as
// BYSETPOS would yield wrong dates. The BY lists are kept as text in the loop and read after it,
// since their limits depend on FREQ, which may come later in the text.
std::optional<Rule> parse_rule(std::string_view text) {
  Rule r;
  bool have_freq = false;
  std::optional<std::string> by_day, by_month_day, by_month;
  for (auto raw : split(text, ';')) {
    const auto part = trim_white_space(raw);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = util::upper(trim_white_space(part.substr(0, eq)));
    const auto val = trim_white_space(part.substr(eq + 1));
    if (key == "FREQ") {
      if (have_freq) return std::nullopt;
      const auto f = util::upper(val);
      if (f == "DAILY")
        r.freq = Freq::Daily;
      else if (f == "WEEKLY")
        r.freq = Freq::Weekly;
      else if (f == "MONTHLY")
        r.freq = Freq::Monthly;
      else if (f == "YEARLY")
        r.freq = Freq::Yearly;
      else
        return std::nullopt;
      have_freq = true;
    } else if (key == "INTERVAL") {
      auto n = util::parse_signed<std::int64_t>(val);
      if (!n || *n < 1) return std::nullopt;
      r.interval = *n;
    } else if (key == "COUNT") {
      auto n = util::parse_unsigned<std::uint32_t>(val);
      // COUNT and UNTIL exclude each other; the mirrored test under UNTIL makes this hold in
      // either order.
      if (!n || *n < 1 || r.until_date || r.until_ms) return std::nullopt;
      r.count = *n;
    } else if (key == "UNTIL") {
      if (r.count) return std::nullopt;
      // Clearing both forms first means a later UNTIL replaces an earlier one, so at most one of
      // the two fields is set.
      r.until_date.reset();
      r.until_ms.reset();
      // A bare date is kept as a date and later compared with the instance's local day. The other
      // accepted form is UTC with a trailing Z; a local date-time without Z is refused.
      if (val.size() == 8 && util::all_digits(val)) {
        const date::year_month_day d{
            date::year{std::stoi(std::string(val.substr(0, 4)))},
            date::month{unsigned(std::stoi(std::string(val.substr(4, 2))))},
            date::day{unsigned(std::stoi(std::string(val.substr(6, 2))))}};
        if (!d.ok()) return std::nullopt;
        r.until_date = d;
      } else if (!val.empty() && (val.back() == 'Z' || val.back() == 'z')) {
        auto l = parse_local(val.substr(0, val.size() - 1));
        if (!l) return std::nullopt;
        // The text was parsed as local time only to read its fields; the Z says they are already
        // UTC, so they are taken over unshifted.
        r.until_ms = to_ms(UtcTime{l->time_since_epoch()});
      } else {
        return std::nullopt;
      }
    } else if (key == "BYDAY") {
      by_day = std::string(val);
    } else if (key == "BYMONTHDAY") {
      by_month_day = std::string(val);
    } else if (key == "BYMONTH") {
      by_month = std::string(val);
    } else if (key == "WKST") {
      auto w = weekday_token(val);
      if (!w) return std::nullopt;
      r.week_start = *w;
    } else {
      return std::nullopt;
    }
  }
  if (!have_freq) return std::nullopt;
  // The lists are read in the order BYMONTH, BYMONTHDAY, BYDAY, because the checks on BYDAY
  // ordinals look at the other two.
  if (by_month) {
    for (auto raw : split(*by_month, ',')) {
      auto n = util::parse_unsigned<std::uint32_t>(trim_white_space(raw));
      if (!n || *n < 1 || *n > 12) return std::nullopt;
      r.by_month.push_back(*n);
    }
  }
  if (by_month_day) {
    if (r.freq == Freq::Weekly) return std::nullopt;
    for (auto raw : split(*by_month_day, ',')) {
      auto n = util::parse_signed<std::int32_t>(trim_white_space(raw));
      // Negative days count from the end of the month, -1 being its last day; zero names no day.
      if (!n || *n == 0 || *n > 31 || *n < -31) return std::nullopt;
      r.by_month_day.push_back(*n);
    }
  }
  // RFC 5545 §3.3.10: in a YEARLY rule without BYMONTH an ordinal BYDAY counts weeks of the
  // year (up to 53); beside BYMONTHDAY it has no agreed meaning, so such a rule is refused.
  const bool yearly_ordinals = r.freq == Freq::Yearly && r.by_month.empty();
  if (by_day) {
    for (auto raw : split(*by_day, ',')) {
      const auto item = util::upper(trim_white_space(raw));
      if (item.size() < 2) return std::nullopt;
      // The last two letters are the weekday and what precedes them is the ordinal: -1FR splits
      // into -1 and FR, the last Friday.
      auto wd = weekday_code(std::string_view(item).substr(item.size() - 2));
      if (!wd) return std::nullopt;
      ByDay b{std::nullopt, *wd};
      const auto prefix = std::string_view(item).substr(0, item.size() - 2);
      if (!prefix.empty()) {
        // An ordinal needs a month or a year to count in, so DAILY and WEEKLY refuse it. The Daily
        // branch of fill_period relies on this and compares weekdays alone.
        if (r.freq == Freq::Daily || r.freq == Freq::Weekly) return std::nullopt;
        if (yearly_ordinals && !r.by_month_day.empty()) return std::nullopt;
        const int limit = yearly_ordinals ? 53 : 5;
        auto n = util::parse_signed<std::int32_t>(prefix);
        if (!n || *n == 0 || *n > limit || *n < -limit) return std::nullopt;
        b.ordinal = *n;
      }
      r.by_day.push_back(b);
    }
  }
  return r;
}

// An absent or blank rule counts as no rule at all, not as an unsupported one.
bool rrule_is_unsupported(const std::optional<std::string_view>& rrule) {
  if (!rrule) return false;
  const auto t = trim_white_space(*rrule);
  return !t.empty() && !parse_rule(t);
}

// Gives the dates of one month that satisfy the rule, ascending, without duplicates and not before
// the anchor. With neither BYDAY nor BYMONTHDAY it is the anchor's day of the month, and a month
// too short for it gives nothing: a series from the 31st skips April.
std::vector<date::sys_days> Rule::month_dates(date::sys_days anchor, int year,
                                              unsigned month) const {
  std::vector<date::sys_days> out;
  if (!by_month.empty() && std::find(by_month.begin(), by_month.end(), month) == by_month.end())
    return out;
  const unsigned len = month_length(year, month);
  const date::sys_days first{date::year{year} / date::month{month} / date::day{1}};
  std::vector<date::sys_days> day_dates;
  for (const auto& b : by_day) {
    if (b.ordinal) {
      // A month without such a weekday, for example without a fifth Friday, contributes no date.
      if (auto d = nth_weekday_of_month(year, month, *b.ordinal, b.weekday))
        day_dates.push_back(*d);
    } else {
      // Days from the 1st to the first such weekday, with Monday as 0. If the 1st is a Wednesday
      // (2), Monday gives (0 - 2 + 7) % 7 = 5, so the Mondays start on the 6th.
      const int shift = (b.weekday - weekday_mon0(first) + 7) % 7;
      for (unsigned d = 1 + unsigned(shift); d <= len; d += 7)
        day_dates.push_back(first + date::days{d - 1});
    }
  }
  std::vector<date::sys_days> mday_dates;
  for (auto v : by_month_day) {
    // In a 30-day month -1 becomes -1 + 30 + 1 = 30, while -31 becomes 0 and is dropped by the
    // range test, as 31 is.
    const int day = v > 0 ? v : v + int(len) + 1;
    if (day >= 1 && day <= int(len)) mday_dates.push_back(first + date::days{day - 1});
  }
  // Given together, the two lists limit each other: BYDAY=FR with BYMONTHDAY=13 leaves only a
  // Friday the 13th.
  if (!by_day.empty() && !by_month_day.empty()) {
    for (auto d : day_dates) {
      if (std::find(mday_dates.begin(), mday_dates.end(), d) != mday_dates.end()) out.push_back(d);
    }
  } else if (!by_day.empty()) {
    out = std::move(day_dates);
  } else if (!by_month_day.empty()) {
    out = std::move(mday_dates);
  } else {
    const unsigned day = unsigned(date::year_month_day{anchor}.day());
    if (day <= len) out.push_back(first + date::days{day - 1});
  }
  // The first period usually begins before the series does, and dates ahead of its start must not
  // appear or use up COUNT.
  std::erase_if(out, [&](date::sys_days d) { return d < anchor; });
  std::sort(out.begin(), out.end());
  // Different entries can name the same date, as 31 and -1 do in a long month.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Serves a YEARLY rule with BYDAY but neither BYMONTH nor BYMONTHDAY, where ordinals count
// weekdays through the whole year. In 2024, which began on a Monday, 20MO is January 1 plus 7 * 19
// = 133 days, May 13.
std::vector<date::sys_days> Rule::year_dates(date::sys_days anchor, int year) const {
  std::vector<date::sys_days> out;
  const date::sys_days first{date::year{year} / date::January / date::day{1}};
  const date::sys_days last{date::year{year} / date::December / date::day{31}};
  for (const auto& b : by_day) {
    const auto first_of = first + date::days{(b.weekday - weekday_mon0(first) + 7) % 7};
    if (!b.ordinal) {
      for (auto d = first_of; d <= last; d += date::days{7}) out.push_back(d);
    } else if (*b.ordinal > 0) {
      const auto d = first_of + date::days{7 * (*b.ordinal - 1)};
      // A 53rd weekday exists only in some years; the others are skipped and not moved to a
      // neighbouring week.
      if (d <= last) out.push_back(d);
    } else {
      // Steps back from December 31 to the last such weekday. In 2024 that day is a Tuesday (1),
      // so for Friday (4) the step is (1 - 4 + 7) % 7 = 4 days, to December 27.
      const auto last_of = last - date::days{(weekday_mon0(last) - b.weekday + 7) % 7};
      const auto d = last_of - date::days{7 * (-*b.ordinal - 1)};
      if (d >= first) out.push_back(d);
    }
  }
  std::erase_if(out, [&](date::sys_days d) { return d < anchor; });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Loads pending_ with the dates of the n-th period after the anchor's own, counted in steps of
// INTERVAL. A period without dates still returns true, so that next() goes on to the following
// one.
bool DateIter::fill_period(std::int64_t n) {
  // Returns false when the period lies outside the representable dates.
  std::int64_t step = 0;
  // INTERVAL can be any positive 64-bit number, so the product may not fit.
  if (__builtin_mul_overflow(n, rule_.interval, &step)) return false;
  std::vector<date::sys_days> dates;
  const date::year_month_day a{anchor_};
  switch (rule_.freq) {
    case Freq::Daily: {
      // Limits the step before it is added to a date, roughly 10,950 years of days, so the sum
      // stays within what the date type can hold and in_range judges a real date.
      if (step > 4'000'000) return false;
      const auto d = anchor_ + date::days{step};
      if (!in_range(d)) return false;
      const date::year_month_day ymd{d};
      // At DAILY the BY lists create no dates; they only decide whether this one day stays.
      bool keep = true;
      if (!rule_.by_month.empty())
        keep &= std::find(rule_.by_month.begin(), rule_.by_month.end(), unsigned(ymd.month())) !=
                rule_.by_month.end();
      if (!rule_.by_day.empty())
        keep &= std::any_of(rule_.by_day.begin(), rule_.by_day.end(),
                            [&](const ByDay& b) { return b.weekday == weekday_mon0(d); });
      if (!rule_.by_month_day.empty()) {
        const int len = int(month_length(int(ymd.year()), unsigned(ymd.month())));
        const int day = int(unsigned(ymd.day()));
        keep &= std::any_of(rule_.by_month_day.begin(), rule_.by_month_day.end(),
                            [&](std::int32_t v) { return (v > 0 ? v : v + len + 1) == day; });
      }
      if (keep) dates.push_back(d);
      break;
    }
    case Freq::Weekly: {
      if (step > 600'000) return false;
      // Goes back to the start of the anchor's week as WKST defines it. For a Tuesday anchor (1)
      // and weeks from Sunday (6) it is (1 - 6 + 7) % 7 = 2 days. With INTERVAL above 1 this
      // decides which weeks are skipped.
      const auto week0 = anchor_ - date::days{(weekday_mon0(anchor_) - rule_.week_start + 7) % 7};
      const auto week = week0 + date::days{step * 7};
      if (!in_range(week) || !in_range(week + date::days{6})) return false;
      std::vector<int> wds;
      for (const auto& b : rule_.by_day) wds.push_back(b.weekday);
      // Without BYDAY the series repeats on the weekday it started on.
      if (wds.empty()) wds.push_back(weekday_mon0(anchor_));
      for (int wd : wds) {
        const auto d = week + date::days{(wd - rule_.week_start + 7) % 7};
        if (d < anchor_) continue;
        const unsigned m = unsigned(date::year_month_day{d}.month());
        if (!rule_.by_month.empty() &&
            std::find(rule_.by_month.begin(), rule_.by_month.end(), m) == rule_.by_month.end())
          continue;
        dates.push_back(d);
      }
      break;
    }
    case Freq::Monthly: {
      if (step > 200'000) return false;
      // Counts months from year 0 so that a step carries over year ends. November 2024 plus 3 is
      // 12 * 2024 + 10 + 3 = 24301, which divides into year 2025 and remainder 1, February.
      const std::int64_t m = 12 * std::int64_t(int(a.year())) + unsigned(a.month()) - 1 + step;
      const std::int64_t y = m / 12;
      if (y < util::kMinYear || y > util::kMaxYear) return false;
      dates = rule_.month_dates(anchor_, int(y), unsigned(m % 12) + 1);
      break;
    }
    case Freq::Yearly: {
      const std::int64_t y = std::int64_t(int(a.year())) + step;
      if (y < util::kMinYear || y > util::kMaxYear) return false;
      // RFC 5545 §3.3.10: without BYMONTH, BYMONTHDAY selects that day of every month
      // (BYDAY then only limits), and BYDAY alone every such weekday of the year.
      if (rule_.by_month.empty() && !rule_.by_month_day.empty()) {
        for (unsigned m = 1; m <= 12; ++m) {
          auto more = rule_.month_dates(anchor_, int(y), m);
          dates.insert(dates.end(), more.begin(), more.end());
        }
      } else if (rule_.by_month.empty() && !rule_.by_day.empty()) {
        dates = rule_.year_dates(anchor_, int(y));
      } else if (rule_.by_month.empty()) {
        // A plain yearly rule stays in the anchor's month, so a start on February 29 recurs only
        // in leap years.
        dates = rule_.month_dates(anchor_, int(y), unsigned(a.month()));
      } else {
        for (auto m : rule_.by_month) {
          auto more = rule_.month_dates(anchor_, int(y), m);
          dates.insert(dates.end(), more.begin(), more.end());
        }
      }
      break;
    }
  }
  // Descending, because next() takes the earliest date from the back of the vector.
  std::sort(dates.begin(), dates.end(), std::greater<>());
  pending_ = std::move(dates);
  return true;
}

// Hands out dates in ascending order, loading further periods until one has a date. COUNT and
// UNTIL are left to the caller, so exhausted_ is set only by the period limit or by the end of the
// representable dates, which lets expand_stored tell a cut-off series from a finished one.
std::optional<date::sys_days> DateIter::next() {
  while (pending_.empty()) {
    if (exhausted_) return std::nullopt;
    if (++generated_ > kMaxPeriods || !fill_period(next_period_++)) {
      exhausted_ = true;
      return std::nullopt;
    }
  }
  const auto d = pending_.back();
  pending_.pop_back();
  return d;
}

Result<std::string, std::string> ms_to_rfc3339(std::int64_t ms) {
  // Floor, not truncation: -1 ms belongs to the second before the epoch. The text has no fraction,
  // so instants within one second give the same string.
  const auto secs = std::chrono::floor<seconds>(milliseconds{ms});
  const UtcTime t{secs};
  if (!util::representable(t))
    return fail("instant " + std::to_string(ms) + " is not a representable UTC time");
  return util::rfc3339_utc(t);
}

Result<std::int64_t, std::string> parse_ms(std::string_view text) {
  std::string why;
  std::int64_t frac = 0;
  auto t = util::parse_rfc3339(trim_white_space(text), &why, &frac);
  if (!t) {
    return fail("exception instant " + core::json::quote_debug(text) + " is not RFC 3339: " + why);
  }
  return to_ms(*t) + frac;
}

// Treats the window as half-open, and a missing bound as unlimited. An event that ends exactly at
// window_start or begins exactly at window_end is outside.
std::optional<ExpandedOccurrence> single_if_overlaps(const StoredEvent& row,
                                                     std::optional<std::int64_t> window_start,
                                                     std::optional<std::int64_t> window_end,
                                                     bool unsupported) {
  if (window_end && row.start_ms >= *window_end) return std::nullopt;
  if (window_start && *window_start >= row.end_ms) return std::nullopt;
  ExpandedOccurrence o;
  o.event_id = std::string(row.event_id);
  // The series id is set just for a recurring event that could not be expanded; a plain event has
  // none.
  if (unsupported) o.series_id = std::string(row.event_id);
  if (row.subject) o.subject = std::string(*row.subject);
  o.start_ms = row.start_ms;
  o.end_ms = row.end_ms;
  o.all_day = row.all_day;
  o.recurrence_unsupported = unsupported;
  return o;
}

namespace {

// An override with its times already parsed. An empty start_ms or end_ms means the override leaves
// that time to the series.
struct OverrideAt {
  RecurrenceOverride ov;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
};

std::vector<ExpandedOccurrence> once(const StoredEvent& row, std::optional<std::int64_t> ws,
                                     std::optional<std::int64_t> we, bool unsupported) {
  std::vector<ExpandedOccurrence> out;
  if (auto o = single_if_overlaps(row, ws, we, unsupported)) out.push_back(std::move(*o));
  return out;
}

// What the stored overrides hold: a list of overrides, or an object with "overrides",
// "unsupported", "rdates" (the extra instants of the series) and "rdate_ends" (the end of
// each RDATE period, by its start).
struct StoredDetails {
  std::vector<RecurrenceOverride> overrides;
  std::vector<std::string> rdates;
  std::vector<std::pair<std::string, std::string>> rdate_ends;
  bool unsupported = false;
};

// Accepts a bare list or an object. If a list key is repeated the first one counts, and absent
// keys leave their part empty. Text that is not JSON, or a part of the wrong shape, is an error.
Result<StoredDetails, std::string> read_details(std::string_view text) {
  StoredDetails out;
  auto v = core::json::parse(text);
  if (!v) return fail("stored recurrence overrides are unreadable: " + v.error().text());
  // These pointers look into v, so everything is copied into out before v goes away.
  const core::json::Value* list = nullptr;
  const core::json::Value* rdates = nullptr;
  const core::json::Value* rdate_ends = nullptr;
  if (v->as_array()) {
    list = &*v;
  } else if (const auto* obj = v->as_object()) {
    for (const auto& m : *obj) {
      if (m.key == "overrides" && !list) list = &m.value;
      if (m.key == "rdates" && !rdates) rdates = &m.value;
      if (m.key == "rdate_ends" && !rdate_ends) rdate_ends = &m.value;
      if (m.key == "unsupported") {
        // A value that is not a boolean leaves the flag as it was.
        if (const auto* b = std::get_if<bool>(&m.value.v)) out.unsupported = *b;
      }
    }
  } else {
    return fail(std::string("stored recurrence overrides are neither a list nor an object"));
  }
  if (list) {
    auto read = core::json::read_seq<RecurrenceOverride>(*list, read_recurrence_override);
    if (!read) return fail("stored recurrence overrides are unreadable: " + read.error().text());
    out.overrides = std::move(*read);
  }
  if (rdates) {
    auto read = core::json::read_string_seq(*rdates);
    if (!read) return fail("stored RDATE list is unreadable: " + read.error().text());
    out.rdates = std::move(*read);
  }
  if (rdate_ends) {
    const auto* ends = rdate_ends->as_object();
    if (!ends) {
      return fail("stored RDATE period ends are unreadable: " +
                  core::json::invalid_type(*rdate_ends, "a map").text());
    }
    for (const auto& m : *ends) {
      auto end = core::json::read_string(m.value);
      if (!end) return fail("stored RDATE period ends are unreadable: " + end.error().text());
      out.rdate_ends.emplace_back(m.key, std::move(*end));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<ExpandedOccurrence>, std::string> expand_stored(
    const StoredEvent& row, std::optional<std::int64_t> ws, std::optional<std::int64_t> we,
    std::uint32_t max_count, std::optional<std::int64_t> last_second) {
  // A maximum of zero is treated as one.
  if (max_count == 0) max_count = 1;
  const auto rrule_text = row.rrule ? trim_white_space(*row.rrule) : std::string_view{};
  auto details = read_details(row.overrides_json);
  // A row with neither a rule nor extra dates is one event whatever its stored details.
  if (rrule_text.empty() && (!details || details->rdates.empty())) return once(row, ws, we, false);
  // For a series, unreadable details are an error: expanding without them could bring back
  // cancelled or moved instances.
  if (!details) return fail(std::move(details).error());
  bool unsupported = details->unsupported;
  std::vector<RecurrenceOverride> overrides = std::move(details->overrides);
  // Keyed by the original instant of the instance, not by where the override moves it, because
  // that is what the rule produces.
  std::unordered_map<std::int64_t, OverrideAt> by_instant;
  for (auto& ov : overrides) {
    OverrideAt at;
    const auto instant = TRY(parse_ms(ov.recurrence_id));
    if (ov.start) at.start_ms = TRY(parse_ms(*ov.start));
    if (ov.end) at.end_ms = TRY(parse_ms(*ov.end));
    at.ov = std::move(ov);
    // The override is copied in, so it can still be compared when the key is taken. A repeated
    // identical override is harmless; two different ones for the same instant leave no way to
    // choose, so the series becomes unsupported.
    auto [it, inserted] = by_instant.try_emplace(instant, at);
    if (!inserted && !(it->second.ov == at.ov)) {
      by_instant.clear();
      unsupported = true;
      break;
    }
  }
  // Held as instants, so an exclusion matches whatever UTC offset its text was written with.
  std::unordered_set<std::int64_t> exdates;
  {
    auto v = core::json::parse(row.exdates_json);
    Result<std::vector<std::string>, core::json::Error> list =
        v ? core::json::read_string_seq(*v)
          : Result<std::vector<std::string>, core::json::Error>(std::unexpected(v.error()));
    if (!list) return fail("stored EXDATE list is unreadable: " + list.error().text());
    for (const auto& e : *list) exdates.insert(TRY(parse_ms(e)));
  }
  // RFC 5545 §3.8.5.2: RDATE instants join the set the rule makes (DTSTART alone without a
  // rule); COUNT and UNTIL bound only the rule. The instance at a period's start lasts
  // until the period's end rather than for the series' duration. Rows of one earlier build
  // hold a period in the list itself, as "start/end".
  std::vector<std::int64_t> rdates;
  std::unordered_map<std::int64_t, std::int64_t> rdate_ends;
  const auto add_end = [&](std::int64_t at, std::string_view end) -> Result<void, std::string> {
    const auto until = TRY(parse_ms(end));
    // An end equal to the start is allowed and gives an instance of no length.
    if (until < at)
      return fail("calendar event " + std::string(row.event_id) + ": end is before start");
    // The first end for a start stands, so one written in the list itself takes precedence over
    // rdate_ends.
    rdate_ends.try_emplace(at, until);
    return {};
  };
  for (const auto& d : details->rdates) {
    // A period from 10:00 to 11:30 written as start/end yields the RDATE 10:00 and an end 90
    // minutes later. Without a slash the whole text is the start.
    const auto slash = d.find('/');
    const auto at = TRY(parse_ms(std::string_view(d).substr(0, slash)));
    rdates.push_back(at);
    if (slash != std::string::npos) TRY(add_end(at, std::string_view(d).substr(slash + 1)));
  }
  for (const auto& [start, end] : details->rdate_ends) {
    const auto at = TRY(parse_ms(start));
    TRY(add_end(at, end));
  }
  // The merge below walks this list with a single cursor, which needs ascending order and no
  // repeats.
  std::sort(rdates.begin(), rdates.end());
  rdates.erase(std::unique(rdates.begin(), rdates.end()), rdates.end());
  std::optional<Rule> rule;
  if (rrule_text.empty()) {
    // A one-instance rule sends an event that has only RDATEs through the same loop as a real
    // rule.
    rule = Rule{};
    rule->count = 1;
  } else {
    rule = parse_rule(rrule_text);
  }
  // Tested after the stored instants were parsed, so an unreadable one met above is still reported
  // as an error.
  if (unsupported || !rule) return once(row, ws, we, true);

  // The anchor: the local start and how an instance's local time becomes an instant.
  std::optional<TzTable> table;
  std::string tzid;
  // All-day events need no zone: their days are placed at midnight UTC further down.
  if (!row.all_day && row.tzid) {
    tzid = std::string(trim_white_space(*row.tzid));
    if (!tzid.empty() && !is_utc_alias(tzid)) {
      if (!row.vtimezone || trim_white_space(*row.vtimezone).empty())
        return once(row, ws, we, true);
      auto t = TzTable::from_vtimezone_ics(*row.vtimezone);
      if (!t) return once(row, ws, we, true);
      table = std::move(*t);
    }
  }
  LocalTime local_start;
  if (row.start_local) {
    const auto sl = trim_white_space(*row.start_local);
    // A bare date has no time part, so midnight is added to make it readable as a local time.
    if (sl.size() == 8 && util::all_digits(sl)) {
      auto l = parse_local(std::string(sl) + "T000000");
      if (!l) return once(row, ws, we, true);
      local_start = *l;
    } else if (auto l = parse_local(sl)) {
      local_start = *l;
    } else {
      return once(row, ws, we, true);
    }
  } else {
    local_start = LocalTime{std::chrono::floor<seconds>(milliseconds{row.start_ms})};
  }
  // A floating start was read in the machine's zone: its instances repeat there too, so
  // occurrences and floating EXDATEs line up with how the start itself was read.
  bool floating = false;
  // Recognised by comparing readings. If the stored local start is 09:00 and start_ms is 07:00
  // UTC, reading it as UTC does not match; on a machine two hours ahead of UTC the machine reading
  // does, so the series is floating.
  if (!row.all_day && !table && row.start_local && tzid.empty()) {
    const auto as_utc = to_ms(UtcTime{local_start.time_since_epoch()});
    if (as_utc != row.start_ms) {
      if (auto m = machine_local_to_utc(local_start); m && to_ms(*m) == row.start_ms)
        floating = true;
    }
  }
  if (row.end_ms < row.start_ms)
    return fail("calendar event " + std::string(row.event_id) + ": end is before start");
  // Measured in elapsed time: an instance that spans a clock change lasts as many milliseconds as
  // the first one.
  const std::int64_t duration = row.end_ms - row.start_ms;

  // An instance past the window may have been moved back into it. If the window ends on March 10
  // and the instance of March 17 was moved to March 8, the loop has to reach the 17th to find it.
  std::optional<std::int64_t> latest_override;
  for (const auto& [instant, _] : by_instant) {
    if (!latest_override || instant > *latest_override) latest_override = instant;
  }
  // The iterator works on whole days, so the time of day is split off here and added to each date
  // again.
  const auto anchor_day =
      date::sys_days{std::chrono::floor<date::days>(local_start).time_since_epoch()};
  const auto tod = local_start - std::chrono::floor<date::days>(local_start);
  DateIter it(*rule, anchor_day);
  std::vector<ExpandedOccurrence> out;
  // Counts instances of the rule before exclusions and the window apply, since an excluded or
  // earlier instance still uses up COUNT.
  std::int64_t counted = 0;
  bool truncated = false;
  bool full = false;
  // Occurrences within the window so far, returned or not: the caller's maximum counts them
  // all, so leaving some out changes nothing about the others.
  std::uint32_t in_window = 0;
  // One instant of the series (from the rule or an RDATE) through exclusions, overrides and
  // the window; false once the caller's maximum is reached.
  const auto emit = [&](std::int64_t instant) -> Result<bool, std::string> {
    // Exclusion is tested first, so it wins over an override of the same instant and covers RDATEs
    // as well.
    if (exdates.contains(instant)) return true;
    const auto period = rdate_ends.find(instant);
    const std::int64_t length = period != rdate_ends.end() ? period->second - instant : duration;
    std::int64_t start = instant, end = instant + length;
    const std::optional<std::string>* subject = nullptr;
    bool all_day = row.all_day;
    if (auto o = by_instant.find(instant); o != by_instant.end()) {
      const auto& ov = o->second;
      if (ov.ov.cancelled) return true;
      start = ov.start_ms.value_or(instant);
      // An override that moves only the start keeps the length of the instance.
      end = ov.end_ms.value_or(start + length);
      if (ov.ov.subject) subject = &ov.ov.subject;
      all_day = ov.ov.all_day;
    }
    // Tested on the times after the override, so an instance is judged by where it lands. The
    // answer is true because later instants may still fall inside.
    if (we && start >= *we) return true;
    if (ws && end <= *ws) return true;
    // Truncation is noticed only when one more occurrence would fit the window: with a maximum of
    // 2, exactly two are complete, while a third sets the flag.
    if (in_window >= max_count) {
      truncated = true;
      return false;
    }
    ++in_window;
    const auto second = std::chrono::floor<seconds>(milliseconds{start});
    if (last_second && second.count() > *last_second) {
      // Not returned, but it fails the row exactly as it would if it were.
      if (!util::representable(UtcTime{second})) return fail(ms_to_rfc3339(start).error());
      return true;
    }
    auto text = ms_to_rfc3339(start);
    if (!text) return fail(text.error());
    ExpandedOccurrence occ;
    // The id carries the start after any override, so a moved instance is named by its new time.
    occ.event_id = std::string(row.event_id) + "::" + *text;
    occ.series_id = std::string(row.event_id);
    if (subject) {
      occ.subject = **subject;
    } else if (row.subject) {
      occ.subject = std::string(*row.subject);
    }
    occ.start_ms = start;
    occ.end_ms = end;
    occ.all_day = all_day;
    out.push_back(std::move(occ));
    return true;
  };
  std::size_t next_rdate = 0;
  while (auto day = it.next()) {
    // Tested before the instant is worked out, so the limit also ends a rule whose dates lie far
    // ahead of the window.
    if (counted >= kMaxInstants) {
      truncated = true;
      break;
    }
    std::int64_t instant = 0;
    const LocalTime local = LocalTime{day->time_since_epoch()} + tod;
    if (row.all_day) {
      instant = to_ms(UtcTime{*day});
    } else if (table) {
      // Converted separately for each date, because the offset may differ between instances. If
      // one cannot be converted, the occurrences gathered so far are dropped and the single stored
      // event is returned.
      auto u = table->to_utc(tzid, local);
      if (!u) return once(row, ws, we, true);
      instant = to_ms(*u);
    } else if (floating) {
      auto u = machine_local_to_utc(local);
      if (!u) return once(row, ws, we, true);
      instant = to_ms(*u);
    } else {
      instant = to_ms(UtcTime{local.time_since_epoch()});
    }
    // Both forms of UNTIL are inclusive: an instance on that very day, or at that very instant,
    // still belongs to the series.
    if (rule->until_date && date::sys_days{*rule->until_date} < *day) break;
    if (rule->until_ms && *rule->until_ms < instant) break;
    // With COUNT=3 the instances seen at counted 0, 1 and 2 pass, and the fourth stops the loop.
    if (rule->count && counted >= std::int64_t(*rule->count)) break;
    // Instants ascend, so nothing further can start inside the window unless an override at or
    // after this instant moves it there. This is what ends a rule without COUNT or UNTIL early.
    if (we && instant >= *we && !(latest_override && *latest_override >= instant)) break;
    ++counted;
    // Emits the RDATEs that lie before this instance first, so the maximum is spent in the order
    // of the original instants.
    for (; !full && next_rdate < rdates.size() && rdates[next_rdate] < instant; ++next_rdate)
      full = !TRY(emit(rdates[next_rdate]));
    // An RDATE that repeats an instance of the rule is the same instance.
    if (next_rdate < rdates.size() && rdates[next_rdate] == instant) ++next_rdate;
    if (full || !TRY(emit(instant))) {
      full = true;
      break;
    }
  }
  // RDATEs after the last instance taken from the rule. COUNT and UNTIL do not bound them, and
  // emit still applies the window.
  for (; !full && next_rdate < rdates.size(); ++next_rdate) full = !TRY(emit(rdates[next_rdate]));
  // The iterator gave up at a limit instead of being stopped by COUNT, UNTIL or the window, so
  // more instances might have followed.
  if (it.exhausted()) truncated = true;
  if (truncated) {
    for (auto& o : out) o.recurrence_truncated = true;
  }
  // Overrides may have changed the order. Stable, so that among equal starts the instance emitted
  // first remains first and is the one kept below.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  // Ids within a row differ only in the start's second, so after sorting equal ids are neighbours.
  // An instance moved onto another's start would otherwise appear twice under one id.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.event_id == b.event_id; }),
            out.end());
  return out;
}

}  // namespace orlin::calendar
