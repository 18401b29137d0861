/*
 * Turns parsed VTIMEZONE components into lists of observances and converts times with them.
 * Building runs from from_calendar through read_zone to read_observance; the first thing refused
 * becomes that zone's reason string, and the other zones are still read. A conversion trims the
 * TZID, gets the observances through lookup, asks latest_onset for the last onset of each, and
 * applies the offset of the one whose onset is latest. onset_date and nth_weekday_of_month yield
 * dates only; the time of day of a yearly onset comes from DTSTART. Conversions are const and keep
 * no state between calls.
 */
#include "calendar/tz.h"

#include <algorithm>
#include <array>

#include "calendar/util.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

using std::chrono::seconds;

// floor, not a truncating cast, because times before 1970 are negative: 1969-12-31T23:00 is -3600
// s and must give day -1, not day 0. time_of_day then stays within 0..86399 (here 82800).
date::local_days local_date(LocalTime t) { return std::chrono::floor<date::days>(t); }
int year_of(LocalTime t) { return int(date::year_month_day{local_date(t)}.year()); }
seconds time_of_day(LocalTime t) { return t - local_date(t); }

unsigned month_length(int year, unsigned month) {
  return unsigned((date::year{year} / date::month{month} / date::last).day());
}

// Stops at the first property it can't accept and returns the reason, which read_zone stores for
// the whole zone. DTSTART is read first because the rule takes its default month and day from it.
Result<Observance, std::string> read_observance(const Component& c) {
  Observance o;
  const auto* dtstart = c.prop("DTSTART");
  auto start = dtstart ? parse_local(dtstart->value) : std::nullopt;
  if (!start) return fail(c.name + " has no valid DTSTART");
  o.start = *start;
  const auto* from = c.prop("TZOFFSETFROM");
  auto before = from ? parse_offset(from->value) : std::nullopt;
  if (!before) return fail(c.name + " has no valid TZOFFSETFROM");
  o.offset_before = *before;
  const auto* to = c.prop("TZOFFSETTO");
  auto after = to ? parse_offset(to->value) : std::nullopt;
  if (!after) return fail(c.name + " has no valid TZOFFSETTO");
  o.offset_after = *after;

  if (const auto* rrule = c.prop("RRULE")) {
    // RRULE parts may come in any order and the meaning of BYDAY depends on BYMONTHDAY, so the
    // parts are only collected here and combined after the loop. Keys not matched below, such as
    // WKST, have no effect.
    std::optional<std::string> freq, byday;
    std::optional<unsigned> bymonth;
    std::vector<std::uint32_t> bymonthday;
    YearlyRule rule;
    std::string_view rest = rrule->value;
    while (true) {
      const auto semi = rest.find(';');
      const auto part = rest.substr(0, semi);
      if (const auto eq = part.find('='); eq != std::string_view::npos) {
        const auto key = util::upper(core::trim_white_space(part.substr(0, eq)));
        const auto raw = part.substr(eq + 1);
        const auto val = core::trim_white_space(raw);
        if (key == "FREQ") {
          freq = util::upper(val);
        } else if (key == "BYDAY") {
          byday = util::upper(val);
        } else if (key == "UNTIL") {
          std::optional<LocalTime> u;
          if (!val.empty() && val.back() == 'Z') {
            u = parse_local(val.substr(0, val.size() - 1));
          } else {
            u = parse_local(val);
            // A bare date means midnight at its start. Length and digits are checked before
            // std::stoi, which throws on text that isn't a number; d.ok() then turns away dates
            // such as 20230230.
            if (!u && val.size() == 8 && util::all_digits(val)) {
              const date::year_month_day d{
                  date::year{std::stoi(std::string(val.substr(0, 4)))},
                  date::month{unsigned(std::stoi(std::string(val.substr(4, 2))))},
                  date::day{unsigned(std::stoi(std::string(val.substr(6, 2))))}};
              if (d.ok()) u = LocalTime{date::local_days{d}};
            }
          }
          if (!u) return fail("unsupported UNTIL " + std::string(raw));
          rule.until = *u;
        } else if (key == "COUNT") {
          auto n = util::parse_unsigned<std::uint32_t>(val);
          if (!n) return fail("bad COUNT " + std::string(raw));
          rule.count = *n;
        } else if (key == "BYMONTH") {
          auto n = util::parse_unsigned<std::uint32_t>(val);
          if (!n || *n < 1 || *n > 12) return fail("unsupported BYMONTH " + std::string(raw));
          bymonth = *n;
        } else if (key == "INTERVAL") {
          // latest_onset steps back one year at a time, so a longer interval can't be represented
          // and is refused.
          if (val != "1") return fail("unsupported INTERVAL " + std::string(raw));
        } else if (key == "BYMONTHDAY") {
          bymonthday.clear();
          std::string_view list = raw;
          while (true) {
            const auto comma = list.find(',');
            auto n =
                util::parse_unsigned<std::uint32_t>(core::trim_white_space(list.substr(0, comma)));
            if (!n) return fail("unsupported BYMONTHDAY " + std::string(raw));
            // The range isn't checked here: onset_date passes over days that the month in question
            // doesn't have.
            bymonthday.push_back(*n);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
          }
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    if (!freq || *freq != "YEARLY") return fail("unsupported observance rule " + rrule->value);
    const date::year_month_day sd{local_date(o.start)};
    // Without BYMONTH the onset falls in the month of DTSTART.
    rule.month = bymonth ? *bymonth : unsigned(sd.month());
    if (byday) {
      const std::string& b = *byday;
      auto refuse = [&] { return fail("unsupported BYDAY " + b); };
      // Exactly one weekday is accepted. The size test also keeps b.size() - 2 below from wrapping
      // around.
      if (b.find(',') != std::string::npos || b.size() < 2) return refuse();
      auto wd = weekday_code(std::string_view(b).substr(b.size() - 2));
      if (!wd) return refuse();
      // The last two characters are the weekday and what precedes them is the ordinal: "-1SU"
      // splits into "-1" and "SU", which becomes NthWeekday{-1, 6}.
      std::string_view prefix = std::string_view(b).substr(0, b.size() - 2);
      if (!prefix.empty()) {
        while (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
        auto n = util::parse_signed<std::int32_t>(prefix);
        // No weekday occurs more than five times in a month, so ordinals beyond 5 either way could
        // not match; zero has no meaning.
        if (!n || *n == 0 || *n > 5 || *n < -5) return refuse();
        rule.day = NthWeekday{*n, *wd};
      } else if (!bymonthday.empty()) {
        // A weekday without an ordinal is only definite together with month days: SU with 8 to 14
        // is the second Sunday.
        rule.day = WeekdayAmongDays{*wd, bymonthday};
      } else {
        return fail("BYDAY " + b + " without an ordinal");
      }
    } else if (bymonthday.empty()) {
      rule.day = FixedDay{unsigned(sd.day())};
    } else if (bymonthday.size() == 1) {
      rule.day = FixedDay{bymonthday[0]};
    } else {
      // Several month days without a weekday would give several onsets a year, while onset_date
      // returns at most one.
      return fail("unsupported observance rule " + rrule->value);
    }
    o.rule = std::move(rule);
  }

  for (const auto* rdate : c.props_named("RDATE")) {
    std::string_view list = rdate->value;
    while (true) {
      const auto comma = list.find(',');
      const auto piece = list.substr(0, comma);
      auto t = parse_local(piece);
      // One bad entry refuses the whole observance, since leaving it out would silently shift the
      // times after it. A bare date is refused too, as parse_local needs a time.
      if (!t) return fail("unsupported RDATE " + std::string(piece));
      o.rdates.push_back(*t);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return o;
}

// The result holds either a non-empty list or a reason. One refused observance refuses the zone,
// because the remaining ones would give wrong offsets for part of the year.
TzTable::Zone read_zone(const Component& vtz) {
  std::vector<Observance> obs;
  for (const auto& n : vtz.children) {
    const auto* c = n.component();
    if (!c || (c->name != "STANDARD" && c->name != "DAYLIGHT")) continue;
    auto o = read_observance(*c);
    if (!o) return o.error();
    obs.push_back(std::move(*o));
  }
  if (obs.empty()) return std::string("VTIMEZONE has no STANDARD or DAYLIGHT observance");
  return obs;
}

// The onset date of a rule in one year, or none.
std::optional<date::sys_days> onset_date(const YearlyRule& r, int year) {
  if (const auto* nth = std::get_if<NthWeekday>(&r.day)) {
    return nth_weekday_of_month(year, r.month, nth->n, nth->weekday);
  }
  if (const auto* among = std::get_if<WeekdayAmongDays>(&r.day)) {
    const unsigned len = month_length(year, r.month);
    for (auto d : among->days) {
      // The day must exist in this month before a date is built from it; day 31 is skipped in a
      // 30-day month.
      if (d < 1 || d > len) continue;
      const date::sys_days day{date::year{year} / date::month{r.month} / date::day{d}};
      if (weekday_mon0(day) == among->weekday) return day;
    }
    return std::nullopt;
  }
  const auto& fixed = std::get<FixedDay>(r.day);
  // Gives none for 29 February in a common year and for 30 February in every year; latest_onset
  // then tries the year before.
  if (fixed.day < 1 || fixed.day > month_length(year, r.month)) return std::nullopt;
  return date::sys_days{date::year{year} / date::month{r.month} / date::day{fixed.day}};
}

}  // namespace

// iso_encoding counts Monday as 1 and Sunday as 7.
int weekday_mon0(date::sys_days d) { return int(date::weekday{d}.iso_encoding()) - 1; }

std::optional<int> weekday_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) return int(i);
  }
  return std::nullopt;
}

std::optional<date::sys_days> nth_weekday_of_month(int year, unsigned month, int n, int weekday) {
  const unsigned len = month_length(year, month);
  if (n >= 1) {
    const date::sys_days first{date::year{year} / date::month{month} / date::day{1}};
    // Days from the 1st to the first wanted weekday; the + 7 keeps the remainder from going
    // negative. 1 March 2024 is a Friday (4), so for Sunday (6) the shift is 2 and the first
    // Sunday is the 3rd. The fifth is 3 + 28 = 31, which still fits.
    const int shift = (weekday - weekday_mon0(first) + 7) % 7;
    const unsigned day = 1 + unsigned(shift) + unsigned(n - 1) * 7;
    if (day > len) return std::nullopt;
    return first + date::days{day - 1};
  }
  if (n <= -1) {
    const date::sys_days last{date::year{year} / date::month{month} / date::day{len}};
    // The same from the end of the month: 31 March 2023 is a Friday (4), so the last Sunday lies
    // (4 - 6 + 7) % 7 = 5 days back, on the 26th.
    const int back = (weekday_mon0(last) - weekday + 7) % 7;
    const int day = int(len) - back - (-n - 1) * 7;
    if (day < 1) return std::nullopt;
    return last - date::days{int(len) - day};
  }
  return std::nullopt;
}

// Ignores case but doesn't trim; lookup receives a TZID that is already trimmed.
bool is_utc_alias(std::string_view tzid) {
  static constexpr std::array<std::string_view, 13> kAliases{
      "Z",       "UTC",      "GMT",       "UCT",       "ZULU",          "ETC/UTC",      "ETC/GMT",
      "ETC/UCT", "ETC/ZULU", "UNIVERSAL", "GREENWICH", "ETC/UNIVERSAL", "ETC/GREENWICH"};
  const auto up = util::upper(tzid);
  return std::find(kAliases.begin(), kAliases.end(), up) != kAliases.end();
}

std::optional<LocalTime> parse_local(std::string_view text) {
  const auto t = core::trim_white_space(text);
  // The exact length also refuses a trailing Z, so a UTC time can't pass for a local one; the
  // UNTIL code strips the Z itself.
  if (t.size() != 15 || t[8] != 'T') return std::nullopt;
  // num below subtracts '0' from each character without checking, so this test has to come first.
  if (!util::all_digits(t.substr(0, 8)) || !util::all_digits(t.substr(9))) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const date::year_month_day ymd{date::year{num(0, 4)}, date::month{unsigned(num(4, 2))},
                                 date::day{unsigned(num(6, 2))}};
  const int h = num(9, 2), m = num(11, 2), s = num(13, 2);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return LocalTime{date::local_days{ymd}} + std::chrono::hours{h} + std::chrono::minutes{m} +
         seconds{s};
}

std::optional<std::int64_t> parse_offset(std::string_view text) {
  const auto t = core::trim_white_space(text);
  if (t.size() != 5 && t.size() != 7) return std::nullopt;
  if (t[0] != '+' && t[0] != '-') return std::nullopt;
  if (!util::all_digits(t.substr(1))) return std::nullopt;
  auto num = [&](std::size_t pos) { return (t[pos] - '0') * 10 + (t[pos + 1] - '0'); };
  const int h = num(1), m = num(3), s = t.size() == 7 ? num(5) : 0;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  const std::int64_t total = h * 3600 + m * 60 + s;
  // The sign applies to the whole sum: "-013015" is -(3600 + 1800 + 15) = -5415.
  return t[0] == '-' ? -total : total;
}

namespace {
// 400 years of the Gregorian cycle, plus the query's own year and the year after UNTIL,
// which the search may skip for reasons other than the rule's date.
constexpr int kOnsetSearchYears = 403;
}  // namespace

// Takes the latest time not after at from three sources: the start itself, the RDATE entries and
// the yearly rule. Returns none when at lies before all of them. Both at and the result are
// wall-clock times under offset_before.
std::optional<LocalTime> latest_onset(const Observance& o, LocalTime at) {
  std::optional<LocalTime> cand;
  if (o.start <= at) cand = o.start;
  for (auto r : o.rdates) {
    if (r <= at && (!cand || r > *cand)) cand = r;
  }
  if (o.rule) {
    const auto& rule = *o.rule;
    const int start_year = year_of(o.start);
    // The search runs backwards from this year, lowered by the limits below. With a start in 2000,
    // COUNT 1 and at in 2023, y becomes min(2023, 2000 + 1 - 1) = 2000. The sum is made in 64 bits
    // because a large COUNT would overflow int.
    int y = year_of(at);
    // Years at or past start + COUNT produce nothing; begin below them. Onsets after UNTIL
    // fall at the latest in the year after it (the offset may cross the new year).
    if (rule.count) y = int(std::min<std::int64_t>(y, std::int64_t(start_year) + *rule.count - 1));
    if (rule.until) y = std::min(y, year_of(*rule.until) + 1);
    const auto tod = time_of_day(o.start);
    // The Gregorian calendar repeats every 400 years, so a rule that yields no onset in that
    // many years (30 February) never does; a zone from a server must not make every
    // conversion walk back to year 1.
    const int floor_year = std::max(start_year, y - kOnsetSearchYears);
    for (; y >= floor_year; --y) {
      auto d = onset_date(rule, y);
      if (!d) continue;
      const LocalTime onset = LocalTime{date::local_days{d->time_since_epoch()}} + tod;
      // In the start year the rule's date may precede DTSTART, as with a March rule that starts in
      // June; such a date is not an onset.
      if (local_date(onset) < local_date(o.start)) continue;
      if (rule.until) {
        // until is held as UTC, so the onset is moved to UTC with the offset in force just before
        // it.
        const auto onset_utc = onset - seconds{o.offset_before};
        if (onset_utc > *rule.until) continue;
      }
      // In the year of at the onset may still lie ahead; the year before is tried next.
      if (onset > at) continue;
      if (!cand || onset > *cand) cand = onset;
      // There is at most one onset a year and the years run downwards, so the first one that
      // passes is the rule's latest.
      break;
    }
  }
  return cand;
}

TzTable TzTable::from_calendar(const Component& vcalendar) {
  TzTable t;
  for (const auto& n : vcalendar.children) {
    const auto* c = n.component();
    if (!c || c->name != "VTIMEZONE") continue;
    const auto* tzid = c->prop("TZID");
    if (!tzid) continue;
    // Assignment, not insertion: when a TZID is defined twice the later definition replaces the
    // earlier, even if the later one was refused.
    t.zones_[std::string(core::trim_white_space(tzid->value))] = read_zone(*c);
  }
  return t;
}

Result<TzTable, std::string> TzTable::from_vtimezone_ics(std::string_view text) {
  // Declared outside the if because text views it while the components are parsed.
  std::string wrapped;
  if (util::upper(text).find("BEGIN:VCALENDAR") == std::string::npos) {
    wrapped = "BEGIN:VCALENDAR\r\n" + std::string(text) + "\r\nEND:VCALENDAR\r\n";
    text = wrapped;
  }
  auto roots = parse_components(text);
  for (const auto& r : roots) {
    if (r.name != "VCALENDAR") continue;
    auto t = from_calendar(r);
    // A zone that was refused still counts as present here; its reason surfaces when a conversion
    // uses the TZID.
    if (t.zones_.empty()) return fail(std::string("stored VTIMEZONE produced no zone"));
    return t;
  }
  return fail(std::string("stored VTIMEZONE is not a calendar component"));
}

// Matches the exact spelling, case included, and doesn't trim. The pointer refers into the table
// and must not outlive it.
const TzTable::Zone* TzTable::find(std::string_view tzid) const {
  auto it = zones_.find(std::string(tzid));
  return it == zones_.end() ? nullptr : &it->second;
}

namespace {

Result<const std::vector<Observance>*, std::string> lookup(const TzTable& t,
                                                           std::string_view tzid) {
  const auto* zone = t.find(tzid);
  if (!zone) {
    // A null pointer as a successful result means plain UTC. The table is asked first, so a
    // calendar that defines a zone named like an alias gets its own definition.
    if (is_utc_alias(tzid)) return static_cast<const std::vector<Observance>*>(nullptr);
    return fail("TZID " + std::string(tzid) + " has no VTIMEZONE definition in the calendar data");
  }
  if (const auto* reason = std::get_if<std::string>(zone)) {
    return fail("TZID " + std::string(tzid) + ": " + *reason);
  }
  return &std::get<std::vector<Observance>>(*zone);
}

// obs must not be empty, which read_zone ensures for every list it stores.
const Observance& earliest(const std::vector<Observance>& obs) {
  const Observance* best = &obs.front();
  for (const auto& o : obs) {
    if (o.start < best->start) best = &o;
  }
  return *best;
}

}  // namespace

Result<UtcTime, std::string> TzTable::to_utc(std::string_view tzid_in, LocalTime local) const {
  const auto tzid = core::trim_white_space(tzid_in);
  auto obs = TRY(lookup(*this, tzid));
  if (!obs) return UtcTime{local.time_since_epoch()};
  const Observance* win = nullptr;
  LocalTime win_onset{};
  for (const auto& o : *obs) {
    auto onset = latest_onset(o, local);
    if (!onset) continue;
    // With equal onsets the observance listed later wins.
    if (!win || *onset >= win_onset) {
      win = &o;
      win_onset = *onset;
    }
  }
  if (!win) {
    // Before every onset the zone is taken to be at the offset that the earliest observance
    // changes from.
    const auto& e = earliest(*obs);
    return UtcTime{(local - seconds{e.offset_before}).time_since_epoch()};
  }
  // Clocks going forward: a local time inside the skipped span lands as far after the
  // jump as it was after the onset.
  if (win->offset_after > win->offset_before &&
      local < win_onset + seconds{win->offset_after - win->offset_before}) {
    // New York, 10 March 2024: the jump at 02:00 goes from -5 h to -4 h, so 02:30 is below 02:00 +
    // 1 h and is read at -5 h, giving 07:30 UTC.
    return UtcTime{(local - seconds{win->offset_before}).time_since_epoch()};
  }
  // In a repeated hour the local time still lies before the onset, so the previous observance wins
  // and the first occurrence is chosen.
  return UtcTime{(local - seconds{win->offset_after}).time_since_epoch()};
}

Result<LocalTime, std::string> TzTable::to_local(std::string_view tzid_in, UtcTime utc) const {
  const auto tzid = core::trim_white_space(tzid_in);
  auto obs = TRY(lookup(*this, tzid));
  const LocalTime as_local{utc.time_since_epoch()};
  if (!obs) return as_local;
  const Observance* win = nullptr;
  LocalTime win_instant{};
  for (const auto& o : *obs) {
    // Onsets are wall-clock times under the offset before them, so each observance gets the UTC
    // time shifted by its own offset_before.
    auto onset = latest_onset(o, as_local + seconds{o.offset_before});
    if (!onset) continue;
    // Back to UTC before comparing, since observances with different offsets have wall clocks that
    // don't line up. LocalTime here only carries the number.
    const auto instant = *onset - seconds{o.offset_before};
    if (!win || instant >= win_instant) {
      win = &o;
      win_instant = instant;
    }
  }
  if (!win) return as_local + seconds{earliest(*obs).offset_before};
  return as_local + seconds{win->offset_after};
}

}  // namespace orlin::calendar
