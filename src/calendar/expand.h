#pragma once
// Expansion of a stored recurring event into its occurrences inside a window. Supports
// the RRULE subset FREQ=DAILY/WEEKLY/MONTHLY/YEARLY with INTERVAL, COUNT, UNTIL, BYDAY,
// BYMONTHDAY, BYMONTH and WKST (RFC 5545 §3.3.10), together with the series' RDATE
// instants (stored as "rdates" in the overrides object, the ends of RDATE periods by their
// starts as "rdate_ends"; a row with RDATEs and no rule is its start plus those instants);
// anything else is never guessed at: the row is shown once, flagged unsupported. Zoned
// series repeat their local time through the stored VTIMEZONE; floating series repeat it in
// the machine's zone, as their start was read. Work is bounded (100,000 periods, 100,000
// counted instants, the caller's maximum) and hitting a bound flags the occurrences
// truncated. Pure functions.

#include <date/date.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orlin::calendar {

struct StoredEvent {
  std::string_view event_id;
  std::optional<std::string_view> subject;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool all_day = false;
  std::optional<std::string_view> rrule;
  std::optional<std::string_view> tzid;
  std::optional<std::string_view> vtimezone;
  std::optional<std::string_view> start_local;
  std::string_view exdates_json = "[]";
  std::string_view overrides_json = "[]";
};

struct ExpandedOccurrence {
  std::string event_id;  // row id, or row id + "::" + the instance's UTC start
  std::optional<std::string> series_id;
  std::optional<std::string> subject;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool all_day = false;
  bool recurrence_unsupported = false;
  bool recurrence_truncated = false;
  bool operator==(const ExpandedOccurrence&) const = default;
};

enum class Freq : std::uint8_t { Daily, Weekly, Monthly, Yearly };

struct ByDay {
  std::optional<int> ordinal;  // within the month; within the year for YEARLY without BYMONTH
  int weekday = 0;  // Monday 0 .. Sunday 6
  bool operator==(const ByDay&) const = default;
};

struct Rule {
  Freq freq = Freq::Daily;
  std::int64_t interval = 1;
  std::optional<std::uint32_t> count;
  std::optional<date::year_month_day> until_date;
  std::optional<std::int64_t> until_ms;
  std::vector<ByDay> by_day;
  std::vector<std::int32_t> by_month_day;
  std::vector<std::uint32_t> by_month;
  int week_start = 0;

  // The dates of one month the rule selects, sorted, none before `anchor`.
  std::vector<date::sys_days> month_dates(date::sys_days anchor, int year, unsigned month) const;
  // The BYDAY dates of one year (ordinals counted within the year), sorted, none before
  // `anchor`: a YEARLY rule without BYMONTH and BYMONTHDAY.
  std::vector<date::sys_days> year_dates(date::sys_days anchor, int year) const;
};

std::optional<Rule> parse_rule(std::string_view text);
std::optional<int> weekday_token(std::string_view text);
bool rrule_is_unsupported(const std::optional<std::string_view>& rrule);

// The dates of a rule in ascending order, at most 100,000 periods.
class DateIter {
 public:
  DateIter(const Rule& rule, date::sys_days anchor) : rule_(rule), anchor_(anchor) {}
  std::optional<date::sys_days> next();
  bool exhausted() const { return exhausted_; }

 private:
  bool fill_period(std::int64_t n);

  const Rule& rule_;
  date::sys_days anchor_;
  std::vector<date::sys_days> pending_;  // largest first, so the smallest pops first
  std::int64_t next_period_ = 0;
  std::int64_t generated_ = 0;
  bool exhausted_ = false;
};

// The row's occurrences that overlap the window, sorted by start, at most `max_count` of
// them; an error text when the row cannot be read. With `last_second` (whole seconds since
// the Unix epoch), occurrences that start in a later second are still counted against
// `max_count` and checked, and may be left out of the list: what is returned up to that
// second, its flags and its errors are exactly what would be returned without it. A caller
// that keeps only the earliest occurrences of many rows so skips building those it drops.
Result<std::vector<ExpandedOccurrence>, std::string> expand_stored(
    const StoredEvent& row, std::optional<std::int64_t> window_start,
    std::optional<std::int64_t> window_end, std::uint32_t max_count,
    std::optional<std::int64_t> last_second = std::nullopt);

std::optional<ExpandedOccurrence> single_if_overlaps(const StoredEvent& row,
                                                     std::optional<std::int64_t> window_start,
                                                     std::optional<std::int64_t> window_end,
                                                     bool unsupported);

Result<std::string, std::string> ms_to_rfc3339(std::int64_t ms);
Result<std::int64_t, std::string> parse_ms(std::string_view text);

}  // namespace orlin::calendar
