#pragma once
// Time-zone tables built from the VTIMEZONE components a calendar carries (RFC 5545
// §3.6.5). Local times with a TZID are converted to UTC and back through these tables
// only; the operating system's zone database is never consulted for a TZID. Only the rule
// shapes real zone definitions use are accepted: yearly onsets on one month (an ordinal
// weekday, a weekday within a set of month days, or a fixed day) and explicit RDATE lists.
// A refused definition is kept in the table with its reason, so only the times that use
// that TZID fail. A table is built once and then only read.

#include <date/date.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "calendar/ics.h"

namespace orlin::calendar {

using LocalTime = date::local_seconds;  // a date and time of day without zone
using UtcTime = date::sys_seconds;

struct NthWeekday {
  int n = 1;        // -5..-1 or 1..5
  int weekday = 0;  // Monday 0 .. Sunday 6
  bool operator==(const NthWeekday&) const = default;
};
struct WeekdayAmongDays {
  int weekday = 0;
  std::vector<std::uint32_t> days;
  bool operator==(const WeekdayAmongDays&) const = default;
};
struct FixedDay {
  std::uint32_t day = 1;
  bool operator==(const FixedDay&) const = default;
};

struct YearlyRule {
  unsigned month = 1;
  std::variant<NthWeekday, WeekdayAmongDays, FixedDay> day;
  std::optional<std::uint32_t> count;
  std::optional<LocalTime> until;  // compared as UTC
  bool operator==(const YearlyRule&) const = default;
};

struct Observance {
  LocalTime start{};
  std::int64_t offset_before = 0;  // seconds east of UTC
  std::int64_t offset_after = 0;
  std::optional<YearlyRule> rule;
  std::vector<LocalTime> rdates;
  bool operator==(const Observance&) const = default;
};

class TzTable {
 public:
  using Zone = std::variant<std::vector<Observance>, std::string>;  // observances or reason

  static TzTable from_calendar(const Component& vcalendar);
  // Text of one or more VTIMEZONE components, with or without a VCALENDAR around them.
  static Result<TzTable, std::string> from_vtimezone_ics(std::string_view text);

  Result<UtcTime, std::string> to_utc(std::string_view tzid, LocalTime local) const;
  Result<LocalTime, std::string> to_local(std::string_view tzid, UtcTime utc) const;

  bool empty() const { return zones_.empty(); }
  const Zone* find(std::string_view tzid) const;

 private:
  std::unordered_map<std::string, Zone> zones_;
};

bool is_utc_alias(std::string_view tzid);
// "YYYYMMDDTHHMMSS" forming a valid date and time, after trimming.
std::optional<LocalTime> parse_local(std::string_view text);
// "+HHMM" / "-HHMMSS" as signed seconds.
std::optional<std::int64_t> parse_offset(std::string_view text);
std::optional<LocalTime> latest_onset(const Observance& o, LocalTime at);

// Monday 0 .. Sunday 6 of a date.
int weekday_mon0(date::sys_days d);
// "MO".."SU" (already upper case) to Monday 0 .. Sunday 6.
std::optional<int> weekday_code(std::string_view code);
// The n-th (n >= 1) or n-th last (n <= -1) weekday of a month, or none.
std::optional<date::sys_days> nth_weekday_of_month(int year, unsigned month, int n, int weekday);

}  // namespace orlin::calendar
