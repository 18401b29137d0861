/*
 * Writes an edited event into the server's own iCalendar text, changing as few lines as it can.
 * The server text is parsed, the event's master component is found by its UID, and that component
 * is rebuilt child by child before the whole calendar is serialized again. A line whose meaning
 * already agrees with the edit is kept as it stands, and properties the edit has no say in pass
 * through. The refusals come before the rebuild, so a failed merge yields an error and no partial
 * text.
 */
#include <limits>
#include <unordered_set>

#include "calendar/ics_parse.h"
#include "calendar/serialize.h"
#include "calendar/util.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

// An absent or unreadable SEQUENCE counts as 0, so it can't raise the number chosen for the merged
// copy.
std::int64_t server_sequence(const Component& master) {
  const auto* seq = master.prop("SEQUENCE");
  if (!seq) return 0;
  return util::parse_signed<std::int64_t>(core::trim_white_space(seq->value)).value_or(0);
}

// Whether a resolved time denotes `instant` in the event's form.
bool same_time(const When& w, UtcTime instant, bool all_day) {
  // The form must agree as well as the time: a date never matches a timed event, nor a date-time
  // an all-day one. Switching an event between the two therefore rewrites its line.
  if (all_day) {
    const auto* d = std::get_if<date::year_month_day>(&w);
    return d && date::sys_days{*d} == std::chrono::floor<date::days>(instant);
  }
  const auto* t = std::get_if<UtcTime>(&w);
  return t && *t == instant;
}

}  // namespace

// Works in two passes. The first walks the server's children in order and keeps, replaces or drops
// each one, noting handled names in `met`. The second adds what the event has and the server
// lacked. A new branch for a property that the second pass can add must also record its name, or
// the property would appear twice.
Component rebuild_master(const Component& master, const NormalizedEvent& e, const TzTable& table,
                         std::int64_t sequence, const EventInstants& in, std::string_view dtstamp) {
  std::optional<ContentLine> dtstart_copy;
  if (const auto* d = master.prop("DTSTART")) dtstart_copy = d->clone();
  // Handed to dt_line when an end must be written and there is no DTEND line to take as the model.
  // It stays null when the master has no DTSTART.
  const ContentLine* zone_source = dtstart_copy ? &*dtstart_copy : nullptr;

  std::unordered_set<std::string> met;
  std::unordered_set<std::string> matched;
  std::vector<Node> children;
  const std::string stamp(dtstamp);

  for (const auto& child : master.children) {
    const auto* p = child.property();
    if (!p) {
      children.push_back(child);
      continue;
    }
    const auto& name = p->name;
    auto keep = [&] { children.push_back(child); };
    auto replace = [&](std::string text) { children.push_back(line(std::move(text))); };
    if (name == "DTSTART" || name == "DTEND") {
      met.insert(name);
      const auto instant = name == "DTSTART" ? in.start : in.end;
      auto w = resolve_when(*p, table);
      // Comparing resolved instants, not text, keeps a server line written in another zone or form
      // as long as it means the same time. A value that can't be resolved is replaced.
      if (w && same_time(*w, instant, e.all_day)) {
        keep();
      } else {
        replace(dt_line(name, p, instant, e.all_day, table));
      }
    } else if (name == "DURATION") {
      // A duration stands for the end, and iCalendar forbids DTEND beside DURATION. Marking DTEND
      // as met stops the second pass from adding one.
      met.insert("DTEND");
      const auto d = parse_duration(p->value);
      const auto span = in.end - in.start;
      bool same = false;
      if (d) {
        if (e.all_day) {
          // All-day lengths are compared in whole days, with one day as the least. 259200 seconds
          // gives 3, while 129600 gives 1 and 0 is raised to 1.
          auto whole = d->count() / 86400;
          if (whole < 2) whole = 1;
          same = whole == std::chrono::floor<date::days>(span).count();
        } else {
          same = *d == span;
        }
      }
      if (same) {
        keep();
      } else {
        replace(dt_line("DTEND", zone_source, in.end, e.all_day, table));
      }
    } else if (name == "DTSTAMP") {
      met.insert(name);
      replace("DTSTAMP:" + stamp);
    } else if (name == "LAST-MODIFIED") {
      // Refreshed where the server has it, but not recorded in `met`, since the second pass never
      // adds this property.
      replace("LAST-MODIFIED:" + stamp);
    } else if (name == "SEQUENCE") {
      met.insert(name);
      replace("SEQUENCE:" + std::to_string(sequence));
    } else if (name == "SUMMARY") {
      met.insert(name);
      if (unescape_text(p->value) == e.subject)
        keep();
      else
        replace("SUMMARY:" + escape_ics(e.subject));
    } else if (name == "LOCATION") {
      met.insert(name);
      // No location in the edit means it was cleared, so the server's line is dropped.
      if (!e.location) continue;
      if (unescape_text(p->value) == *e.location)
        keep();
      else
        replace("LOCATION:" + escape_ics(*e.location));
    } else if (name == "DESCRIPTION") {
      // The notes are the description: an edit of them is written, a cleared one removed.
      // Notes reach the host trimmed (blank ones as none), so they are compared that way: an
      // edit that leaves them alone keeps the server's line, parameters and spacing included.
      met.insert(name);
      const auto server = unescape_text(p->value);
      const std::string_view mine = e.notes ? core::trim_white_space(*e.notes) : "";
      // Two blank sides also count as equal, so an empty server line survives. When the text
      // differs, the notes are written as given, not in their trimmed form.
      if (core::trim_white_space(server) == mine)
        keep();
      else if (!mine.empty())
        replace("DESCRIPTION:" + escape_ics(*e.notes));
    } else if (name == "ORGANIZER") {
      met.insert(name);
      // Unlike the location, an organizer missing from the edit is not a removal: the server's
      // line stays.
      if (!e.organizer_email) {
        keep();
        continue;
      }
      auto addr = cal_address(p->value);
      if (addr && core::equals_ascii_ci(*addr, *e.organizer_email))
        keep();
      else
        replace("ORGANIZER:mailto:" + *e.organizer_email);
    } else if (name == "ATTENDEE") {
      auto addr = cal_address(p->value);
      // A line without a readable address can't be matched to the edit's list, so it is kept and
      // not taken for a removed attendee.
      if (!addr) {
        keep();
        continue;
      }
      const EventAttendee* found = nullptr;
      for (const auto& a : e.attendees) {
        if (core::equals_ascii_ci(core::trim_white_space(a.email), *addr)) {
          found = &a;
          break;
        }
      }
      if (!found) continue;  // removed by the edit
      // Stored trimmed and in lower case, the same form the second pass looks up, so a difference
      // in case doesn't add the person again.
      matched.insert(core::ascii_lower(core::trim_white_space(found->email)));
      auto token = partstat_of(*found);
      // Without a status to write, the server's line stays. Otherwise a changed status is set on
      // the existing line instead of building a new one.
      if (!token || p->param("PARTSTAT") == *token)
        keep();
      else
        replace(p->with_param("PARTSTAT", *token));
    } else if (name == "RRULE") {
      met.insert(name);
      if (!e.rrule) continue;
      if (core::trim_white_space(p->value) == core::trim_white_space(*e.rrule))
        keep();
      else
        replace("RRULE:" + *e.rrule);
    } else if (name == "TRANSP") {
      met.insert(name);
      const bool transparent =
          core::equals_ascii_ci(core::trim_white_space(p->value), "TRANSPARENT");
      // Just Free and Busy decide this line. Tentative, Oof and Unknown have no TRANSP value of
      // their own, so they leave the server's choice alone.
      if (e.show_as == ShowAs::Free && !transparent)
        replace("TRANSP:TRANSPARENT");
      else if (e.show_as == ShowAs::Busy && transparent)
        replace("TRANSP:OPAQUE");
      else
        keep();
    } else {
      keep();
    }
  }

  std::vector<Node> missing;
  if (!met.contains("DTSTAMP")) missing.push_back(line("DTSTAMP:" + stamp));
  if (!met.contains("DTSTART"))
    missing.push_back(line(dt_line("DTSTART", nullptr, in.start, e.all_day, table)));
  if (!met.contains("DTEND"))
    missing.push_back(line(dt_line("DTEND", zone_source, in.end, e.all_day, table)));
  if (!met.contains("SUMMARY")) missing.push_back(line("SUMMARY:" + escape_ics(e.subject)));
  if (!met.contains("LOCATION") && e.location)
    missing.push_back(line("LOCATION:" + escape_ics(*e.location)));
  if (!met.contains("DESCRIPTION") && e.notes)
    missing.push_back(line("DESCRIPTION:" + escape_ics(*e.notes)));
  if (!met.contains("ORGANIZER") && e.organizer_email)
    missing.push_back(line("ORGANIZER:mailto:" + *e.organizer_email));
  // Attendees not matched to a server line are new and get a line here, with PARTSTAT when there
  // is a status token for them.
  for (const auto& a : e.attendees) {
    if (matched.contains(core::ascii_lower(core::trim_white_space(a.email)))) continue;
    auto token = partstat_of(a);
    missing.push_back(line(token ? "ATTENDEE;PARTSTAT=" + *token + ":mailto:" + a.email
                                 : "ATTENDEE:mailto:" + a.email));
  }
  if (!met.contains("RRULE") && e.rrule) missing.push_back(line("RRULE:" + *e.rrule));
  if (!met.contains("SEQUENCE")) missing.push_back(line("SEQUENCE:" + std::to_string(sequence)));
  // Busy needs no line, because an absent TRANSP means OPAQUE in iCalendar.
  if (!met.contains("TRANSP") && e.show_as == ShowAs::Free)
    missing.push_back(line("TRANSP:TRANSPARENT"));

  // Added properties go ahead of the first nested component, such as an alarm, because properties
  // come before subcomponents in an event. With no nested component they go at the end.
  auto at = std::find_if(children.begin(), children.end(),
                         [](const Node& n) { return n.component() != nullptr; });
  children.insert(at, std::make_move_iterator(missing.begin()),
                  std::make_move_iterator(missing.end()));
  Component out;
  out.name = master.name;
  out.begin_line = master.begin_line;
  out.children = std::move(children);
  out.closed = true;
  return out;
}

CalResult<MergedCopy> merge_into_server_copy(std::string_view server_text, const NormalizedEvent& e,
                                             const EventInstants& instants,
                                             std::string_view dtstamp) {
  auto cal = vcalendar(server_text);
  if (!cal) {
    return fail(CalError::parse("the server copy is not iCalendar data; the edit to " + e.event_id +
                                " was not written"));
  }
  const auto table = TzTable::from_calendar(*cal);
  Component* master = nullptr;
  for (auto& n : cal->children) {
    auto* c = std::get_if<Component>(&n.v);
    // Changed instances of a series share the master's UID, so components with a RECURRENCE-ID are
    // skipped before the UID is compared.
    if (!c || c->name != "VEVENT" || c->prop("RECURRENCE-ID")) continue;
    if (event_uid(*c) == e.event_id) {
      master = c;
      break;
    }
  }
  if (!master) {
    return fail(CalError::parse("the server copy has no event " + e.event_id + "; the edit to " +
                                e.event_id + " was not written"));
  }
  const auto attendees = master->props_named("ATTENDEE").size();
  // The rebuild drops attendees that the edit doesn't list, so an empty list would clear them. An
  // edit that still names at least one attendee passes and may remove others.
  if (attendees != 0 && e.attendees.empty()) {
    return fail(CalError::write_not_allowed(
        "the edit to " + e.event_id + " carries no attendees but the server event has " +
        std::to_string(attendees) + "; refusing to remove every attendee"));
  }
  // The new number must exceed both sides: 3 in the edit and 5 on the server give 6. At the
  // largest 64-bit value it stays put, since adding one would overflow.
  const auto top = std::max(e.sequence, server_sequence(*master));
  const std::int64_t sequence = top == std::numeric_limits<std::int64_t>::max() ? top : top + 1;
  *master = rebuild_master(*master, e, table, sequence, instants, dtstamp);
  std::vector<std::string> lines;
  cal->write_lines(lines);
  return MergedCopy{serialize_lines(lines), sequence};
}

}  // namespace orlin::calendar
