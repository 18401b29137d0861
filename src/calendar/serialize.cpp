/*
 * Turns an event into a new iCalendar object and holds the line builders that the merge onto a
 * server's copy uses as well. event_to_ics first has event_instants check and normalise the times,
 * so an unusable event fails before any line exists; it then collects unfolded lines in order,
 * with free text going through escape_ics and dates through dt_line, and hands them to
 * serialize_lines. Nothing is kept between calls.
 */
#include "calendar/serialize.h"

#include <fmt/format.h>

#include <chrono>

#include "calendar/util.h"
#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

using std::chrono::floor;

date::sys_days day_of(UtcTime t) { return floor<date::days>(t); }

// An empty string passes, so partstat_of tests for that itself.
bool token_chars(std::string_view s) {
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

CalResult<UtcTime> instant_of(std::string_view value, std::string_view which) {
  if (auto t = util::parse_rfc3339(core::trim_white_space(value))) return *t;
  return fail(
      CalError::parse(fmt::format("event {} {} is not an RFC 3339 time and is not "
                                  "writable (fail-closed)",
                                  which, core::json::quote_debug(value))));
}

}  // namespace

CalResult<EventInstants> event_instants(const NormalizedEvent& e) {
  const auto start = TRY(instant_of(e.start, "start"));
  const auto end = TRY(instant_of(e.end, "end"));
  // Compared before rounding to days, so an all-day event that runs backwards within one day is
  // refused too; equal times pass.
  if (end < start)
    return fail(CalError::parse("event ends before it starts and is not writable (fail-closed)"));
  if (!e.all_day) return EventInstants{start, end};
  // All-day events use UTC days: 2025-05-01T00:00+02:00 is 22:00Z on 30 April, so the event starts
  // on the 30th.
  const auto first = day_of(start);
  auto last = day_of(end);
  // DTEND is exclusive, so an end past midnight takes in its whole day: 3 May 12:00 gives 4 May.
  if (UtcTime{last} != end) last += date::days{1};
  // An all-day event covers at least one day: start and end both at 1 May 00:00 give an end of 2
  // May.
  const auto exclusive = std::max(last, first + date::days{1});
  return EventInstants{UtcTime{first}, UtcTime{exclusive}};
}

std::string dtstamp_now() {
  return util::basic_utc(floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string escape_ics(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF becomes LF
      continue;                                                  // a lone CR goes
    }
    lf.push_back(text[i]);
  }
  std::string out;
  out.reserve(lf.size());
  // Each character is handled once, so the backslashes added here are not escaped again.
  for (char c : lf) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string dt_line(std::string_view name, const ContentLine* server_line, UtcTime instant,
                    bool all_day, const TzTable& table) {
  if (all_day)
    return fmt::format("{};VALUE=DATE:{}", name, date::format("%Y%m%d", day_of(instant)));
  if (server_line) {
    if (auto tzid = server_line->param("TZID")) {
      // A zone the table cannot convert falls through to the UTC form below.
      if (auto local = table.to_local(*tzid, instant)) {
        std::string written;
        // The name is taken from the raw parameter list to keep the server's spelling, quotes
        // included: TZID="Europe/Berlin" goes back quoted.
        for (const auto& [n, v] : server_line->params) {
          if (n == "TZID") {
            written = v;
            break;
          }
        }
        return fmt::format("{};TZID={}:{}", name, written, date::format("%Y%m%dT%H%M%S", *local));
      }
    }
  }
  return fmt::format("{}:{}", name, util::basic_utc(instant));
}

std::optional<std::string> partstat_of(const EventAttendee& a) {
  if (!a.status) return std::nullopt;
  const auto t = core::trim_white_space(*a.status);
  // A status with other characters, such as "needs action" with its space, is dropped rather than
  // written as a broken parameter.
  if (t.empty() || !token_chars(t)) return std::nullopt;
  return util::upper(t);
}

Node line(std::string text) {
  // Text that is no content line is kept verbatim as a raw line instead of failing.
  if (auto parsed = ContentLine::parse(text)) return Node{std::move(*parsed)};
  return Node{RawLine{std::move(text)}};
}

namespace {

std::string attendee_line(const EventAttendee& a) {
  if (auto token = partstat_of(a)) return "ATTENDEE;PARTSTAT=" + *token + ":mailto:" + a.email;
  return "ATTENDEE:mailto:" + a.email;
}

}  // namespace

CalResult<std::string> event_to_ics(const NormalizedEvent& e) {
  const auto in = TRY(event_instants(e));
  // With no server line dt_line never looks in the table, so an empty one will do.
  const TzTable none;
  std::vector<std::string> lines{"BEGIN:VCALENDAR",
                                 "VERSION:2.0",
                                 "PRODID:-//Orlin Mail//cal//EN",
                                 "BEGIN:VEVENT",
                                 // UID is TEXT (RFC 5545 §3.8.4.7): unescaped, a comma would
                                 // split it into several values on the server.
                                 "UID:" + escape_ics(e.event_id),
                                 "DTSTAMP:" + dtstamp_now(),
                                 dt_line("DTSTART", nullptr, in.start, e.all_day, none),
                                 dt_line("DTEND", nullptr, in.end, e.all_day, none),
                                 "SUMMARY:" + escape_ics(e.subject),
                                 "SEQUENCE:" + std::to_string(e.sequence)};
  if (e.location) lines.push_back("LOCATION:" + escape_ics(*e.location));
  if (e.notes) lines.push_back("DESCRIPTION:" + escape_ics(*e.notes));
  for (const auto& a : e.alarms) {
    lines.push_back("BEGIN:VALARM");
    const auto action = core::trim_white_space(a.action);
    lines.push_back("ACTION:" + (action.empty() ? std::string("DISPLAY") : std::string(action)));
    // A trigger before the start is a negative duration: 15 gives -PT15M, and -5, five minutes
    // after, gives PT5M.
    if (a.minutes_before > 0) {
      lines.push_back(fmt::format("TRIGGER:-PT{}M", a.minutes_before));
    } else if (a.minutes_before < 0) {
      // Written through unsigned arithmetic so the most negative value has a magnitude.
      lines.push_back(
          fmt::format("TRIGGER:PT{}M", 0 - static_cast<std::uint64_t>(a.minutes_before)));
    } else {
      lines.push_back("TRIGGER:PT0M");
    }
    lines.push_back("END:VALARM");
  }
  if (e.organizer_email) lines.push_back("ORGANIZER:mailto:" + *e.organizer_email);
  for (const auto& a : e.attendees) lines.push_back(attendee_line(a));
  // Not escaped, since the semicolons and commas of a rule are its syntax and not text.
  if (e.rrule) lines.push_back("RRULE:" + *e.rrule);
  if (e.show_as == ShowAs::Free) lines.push_back("TRANSP:TRANSPARENT");
  lines.push_back("END:VEVENT");
  lines.push_back("END:VCALENDAR");
  return serialize_lines(lines);
}

}  // namespace orlin::calendar
