/*
 * Turns iCalendar text into normalized events, with a list of the entries it had to skip. The text
 * becomes a component tree, and one reader then goes through each VCALENDAR: it builds the time
 * zone table, collects the UIDs of the masters, reads the events, and attaches the changed
 * instances last. Accepted events are indexed by UID across the whole document, which is how
 * overrides find their master and duplicates are noticed. Times pass through one resolver that
 * yields either a date or a UTC instant, and both are stored as UTC text.
 */
#include "calendar/ics_parse.h"

#include <unordered_map>
#include <unordered_set>

#include "calendar/machine_zone.h"
#include "calendar/util.h"
#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

using core::trim_white_space;
using std::chrono::seconds;

// Durations are bounded by what fits in signed 64-bit milliseconds.
constexpr std::int64_t kMaxDurationSeconds = 9'223'372'036'854'775;

std::string quoted(std::string_view v) { return core::json::quote_debug(v); }

bool is_date(const When& w) { return std::holds_alternative<date::year_month_day>(w); }

// Takes exactly eight digits that form a real date: 20250310 splits into 2025, 3 and 10, while
// 20250230 is refused.
std::optional<date::year_month_day> eight_digit_date(std::string_view v) {
  if (v.size() != 8 || !util::all_digits(v)) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t n) {
    int x = 0;
    for (std::size_t i = pos; i < pos + n; ++i) x = x * 10 + (v[i] - '0');
    return x;
  };
  const date::year_month_day d{date::year{num(0, 4)}, date::month{unsigned(num(4, 2))},
                               date::day{unsigned(num(6, 2))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// An absent parameter matches nothing; the value is compared without regard to ASCII case.
bool param_is(const ContentLine& l, std::string_view name, std::string_view want) {
  auto v = l.param(name);
  return v && core::equals_ascii_ci(*v, want);
}

// The end of an event or override: DTEND, else DURATION, else the default.
enum class EndFailure { Dtend, Duration };
// The text is filled for DTEND alone; a bad DURATION is reported with a fixed message by the
// callers.
struct EndError {
  EndFailure kind;
  std::string text;
};

// A DTEND that is present but unreadable is an error; the DURATION is not tried in its place.
Result<When, EndError> read_end(const Component& ev, const When& start, const TzTable& table) {
  if (const auto* dtend = ev.prop("DTEND")) {
    auto e = resolve_when(*dtend, table);
    if (!e) return fail(EndError{EndFailure::Dtend, e.error()});
    return *e;
  }
  if (const auto* dur = ev.prop("DURATION")) {
    auto d = parse_duration(dur->value);
    if (!d) return fail(EndError{EndFailure::Duration, ""});
    if (const auto* day = std::get_if<date::year_month_day>(&start)) {
      // An all-day event lasts whole days, at least one: PT36H is 129600 / 86400 = 1 day, and PT1H
      // gives 0, raised to 1.
      auto whole = std::max<std::int64_t>(d->count() / 86400, 1);
      const auto end_days = date::sys_days{*day} + date::days{whole};
      if (!util::representable(date::sys_seconds{end_days}))
        return fail(EndError{EndFailure::Duration, ""});
      return When{date::year_month_day{end_days}};
    }
    const auto s = std::get<UtcTime>(start);
    const auto end = s + *d;
    if (!util::representable(end)) return fail(EndError{EndFailure::Duration, ""});
    return When{end};
  }
  if (const auto* day = std::get_if<date::year_month_day>(&start)) {
    // The end of an all-day event is exclusive: one on 10 March without an end runs to 11 March. A
    // timed event without an end, below, ends when it starts.
    return When{date::year_month_day{date::sys_days{*day} + date::days{1}}};
  }
  return start;
}

// An override that has been read but not yet joined to its master. With `this_and_future` set,
// `ov` stays at its defaults.
struct Pending {
  std::string uid;
  bool this_and_future = false;
  RecurrenceOverride ov;
};

class CalendarReader {
 public:
  CalendarReader(IcsParse& out, std::string_view account_id, const std::optional<std::string>& href,
                 const std::optional<std::string>& etag)
      : out_(out), account_id_(account_id), href_(href), etag_(etag) {}

  // Works in passes because components may come in any order: an override can stand before its
  // master in the text.
  void read(const Component& cal) {
    const auto table = TzTable::from_calendar(cal);
    std::vector<const Component*> vevents;
    for (const auto& n : cal.children) {
      if (const auto* c = n.component(); c && c->name == "VEVENT") vevents.push_back(c);
    }
    std::unordered_set<std::string> masters;
    for (const auto* ev : vevents) {
      // Gathered before any event is read, so that the loop below can tell an override from an
      // instance whose master is not in this calendar.
      if (ev->prop("UID") && !ev->prop("RECURRENCE-ID"))
        masters.insert(event_uid(*ev).value_or(""));
    }
    std::vector<Pending> pending;
    for (const auto* ev : vevents) {
      const auto uid = event_uid(*ev);
      // A RECURRENCE-ID without a master here does not make an override: such an instance is read
      // as an event of its own.
      if (ev->prop("RECURRENCE-ID") && !masters.empty() && masters.contains(uid.value_or(""))) {
        if (auto p = read_override(*ev, uid, table)) pending.push_back(std::move(*p));
      } else {
        read_event(*ev, cal, uid, table);
      }
    }
    // Has to follow the loop above, since attaching looks the master up among the accepted events.
    for (auto& p : pending) attach_override(std::move(p));
  }

 private:
  void skip(std::string reason, std::optional<std::string> uid) {
    out_.skipped.push_back({std::move(reason), std::move(uid), href_});
  }

  // Builds the event completely before storing it. Every early return comes ahead of the push at
  // the end, so a skipped entry leaves no partial event and does not claim its UID.
  void read_event(const Component& ev, const Component& cal, const std::optional<std::string>& uid,
                  const TzTable& table) {
    if (!ev.closed) return skip("unterminated VEVENT (no END:VEVENT)", uid);
    if (!uid) return skip("VEVENT missing UID", uid);
    const std::string prefix = "VEVENT " + *uid + ": ";
    const auto* dtstart = ev.prop("DTSTART");
    if (!dtstart) return skip(prefix + "missing DTSTART", uid);
    auto start = resolve_when(*dtstart, table);
    if (!start) return skip(prefix + "DTSTART " + start.error(), uid);
    auto end = read_end(ev, *start, table);
    if (!end) {
      if (end.error().kind == EndFailure::Dtend)
        return skip(prefix + "DTEND " + end.error().text, uid);
      return skip(prefix + "invalid DURATION", uid);
    }
    // Compared as instants, with dates taken as midnight UTC. An end equal to the start is
    // accepted.
    if (when_instant(*end) < when_instant(*start))
      return skip(prefix + "ends before it starts", uid);

    NormalizedEvent e;
    e.event_id = *uid;
    e.account_id = std::string(account_id_);
    e.all_day = is_date(*start);
    e.start = fmt_when(*start);
    e.end = fmt_when(*end);
    const auto* summary = ev.prop("SUMMARY");
    // The placeholder stands for a missing SUMMARY only; one that is present but empty stays
    // empty.
    e.subject = summary ? unescape_text(summary->value) : "(no subject)";
    if (const auto* loc = ev.prop("LOCATION")) e.location = unescape_text(loc->value);
    if (const auto* desc = ev.prop("DESCRIPTION")) {
      auto d = unescape_text(desc->value);
      if (!d.empty()) e.notes = std::move(d);
    }
    if (const auto* org = ev.prop("ORGANIZER")) e.organizer_email = cal_address(org->value);
    if (const auto* rrule = ev.prop("RRULE")) e.rrule = std::string(trim_white_space(rrule->value));
    if (const auto* seq = ev.prop("SEQUENCE")) {
      // A SEQUENCE that is not a number counts as 0 and does not cost the event.
      e.sequence = util::parse_signed<std::int64_t>(trim_white_space(seq->value)).value_or(0);
    }
    const auto* transp = ev.prop("TRANSP");
    // An event without TRANSP, or with an unknown value there, counts as busy.
    e.show_as = transp && util::upper(trim_white_space(transp->value)) == "TRANSPARENT"
                    ? ShowAs::Free
                    : ShowAs::Busy;
    for (const auto* att : ev.props_named("ATTENDEE")) {
      auto addr = cal_address(att->value);
      // An attendee without a usable address is left out, and the event is kept.
      if (!addr) continue;
      EventAttendee a{*addr, att->param("CN"), std::nullopt};
      if (auto ps = att->param("PARTSTAT")) a.status = core::ascii_lower(*ps);
      e.attendees.push_back(std::move(a));
    }
    read_alarms(ev, e);
    e.recurrence.tzid = dtstart->param("TZID");
    {
      // Keeps the start as written, because `e.start` holds only the UTC instant. 20250310T090000
      // with a TZID stays 20250310T090000 here, and a trailing Z is cut off. A value of neither
      // local form leaves the field unset.
      std::string_view v = trim_white_space(dtstart->value);
      if (!v.empty() && (v.back() == 'Z' || v.back() == 'z')) v.remove_suffix(1);
      if ((v.size() == 8 && util::all_digits(v)) || parse_local(v)) {
        e.recurrence.start_local = std::string(v);
      }
    }
    if (e.recurrence.tzid) {
      // Copies the definition of the event's own zone as text, with CRLF between the lines and
      // none after the last. The first VTIMEZONE whose trimmed TZID equals the parameter exactly
      // is taken.
      for (const auto& n : cal.children) {
        const auto* c = n.component();
        if (!c || c->name != "VTIMEZONE") continue;
        const auto* tzid = c->prop("TZID");
        if (!tzid || trim_white_space(tzid->value) != *e.recurrence.tzid) continue;
        std::vector<std::string> lines;
        c->write_lines(lines);
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i) joined += "\r\n";
          joined += lines[i];
        }
        e.recurrence.vtimezone = std::move(joined);
        break;
      }
    }
    for (const auto* ex : ev.props_named("EXDATE")) {
      std::string_view list = ex->value;
      while (true) {
        const auto comma = list.find(',');
        // Without a further comma, `substr` takes the rest of the list, so the last value needs no
        // special case. Empty pieces, as in "a,,b", are passed over.
        const auto piece = trim_white_space(list.substr(0, comma));
        if (!piece.empty()) {
          auto w = resolve_value(*ex, piece, table);
          // One unreadable EXDATE skips the whole event: ignoring just that value would bring an
          // excluded instance back.
          if (!w) return skip(prefix + "EXDATE " + w.error(), uid);
          e.recurrence.exdates.push_back(fmt_when(*w));
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    read_rdates(ev, table, e.recurrence);
    // The first accepted event of a UID wins, also across several calendars in one document, since
    // the index lives as long as the reader.
    if (by_uid_.contains(e.event_id))
      return skip(prefix + "duplicate UID in one calendar object", uid);
    e.href = href_;
    e.etag = etag_;
    // Recorded before the push, when the size is still the position the event is about to take.
    by_uid_.emplace(e.event_id, out_.events.size());
    out_.events.push_back(std::move(e));
  }

  // RFC 5545 §3.8.5.2: DATE, DATE-TIME (with its TZID) and PERIOD values. A period's start
  // joins the plain instants and its end (§3.3.9), whether written as an end or a duration,
  // is kept apart by that start, so that a reader of the instants alone still reads them.
  // A value that cannot be read makes the series unsupported rather than guessed.
  static void read_rdates(const Component& ev, const TzTable& table, EventRecurrence& rec) {
    for (const auto* rd : ev.props_named("RDATE")) {
      std::string_view list = rd->value;
      while (true) {
        const auto comma = list.find(',');
        auto piece = trim_white_space(list.substr(0, comma));
        std::optional<std::string_view> period_end;
        // Splits a period at its slash: 20250310T090000Z/PT1H gives that start and PT1H as the
        // end.
        if (const auto slash = piece.find('/'); slash != std::string_view::npos) {
          period_end = trim_white_space(piece.substr(slash + 1));
          piece = trim_white_space(piece.substr(0, slash));
        }
        if (!piece.empty()) {
          auto w = resolve_value(*rd, piece, table);
          auto end = w && period_end ? period_ends(*rd, *w, *period_end, table) : std::nullopt;
          // A missing `end` is an error only where a period was written. The values after a bad
          // one are still read.
          if (!w || (period_end && !end)) {
            rec.unsupported = true;
          } else {
            rec.rdates.push_back(fmt_when(*w));
            // If a start is listed twice with different ends, the first end stays.
            if (end) rec.rdate_ends.try_emplace(rec.rdates.back(), fmt_when(*end));
          }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }

  // The end of an RDATE period: an explicit end or a duration after `start`, never before
  // it; none when it cannot be read.
  static std::optional<When> period_ends(const ContentLine& rd, const When& start,
                                         std::string_view end, const TzTable& table) {
    const auto from = when_instant(start);
    std::optional<UtcTime> until;
    // A leading P or sign marks a duration, as a date-time begins with a digit. From 09:00,
    // PT1H30M ends at 10:30. An explicit end is resolved with the line's own TZID, like the start.
    if (end.starts_with('P') || end.starts_with('p') || end.starts_with('+') ||
        end.starts_with('-')) {
      if (auto d = parse_duration(end); d && util::representable(from + *d)) until = from + *d;
    } else if (auto w = resolve_value(rd, end, table)) {
      until = when_instant(*w);
    }
    if (!until || *until < from) return std::nullopt;
    return When{*until};
  }

  // Keeps only alarms set relative to the event's start; those tied to its end or to an absolute
  // time are passed over, as are unreadable triggers.
  static void read_alarms(const Component& ev, NormalizedEvent& e) {
    for (const auto& n : ev.children) {
      const auto* alarm = n.component();
      if (!alarm || alarm->name != "VALARM") continue;
      const auto* trigger = alarm->prop("TRIGGER");
      if (!trigger || param_is(*trigger, "RELATED", "END") ||
          param_is(*trigger, "VALUE", "DATE-TIME"))
        continue;
      auto d = parse_duration(trigger->value);
      if (!d) continue;
      const auto* action = alarm->prop("ACTION");
      std::string act = action ? util::upper(trim_white_space(action->value)) : "";
      if (act.empty()) act = "DISPLAY";
      // Stored as minutes before the start, hence the changed sign: -PT15M is -900 seconds and
      // becomes 15, while PT5M, after the start, becomes -5. Odd seconds are cut, so -PT90S gives
      // 1.
      e.alarms.push_back({-d->count() / 60, std::move(act)});
    }
  }

  // Returns none after recording the reason in the skipped list; the master is unaffected by such
  // an override.
  std::optional<Pending> read_override(const Component& ev, const std::optional<std::string>& uid,
                                       const TzTable& table) {
    const std::string label = ev.prop("UID") ? uid.value_or("") : std::string("(no uid)");
    const std::string prefix = "VEVENT " + label + ": ";
    if (!ev.closed) {
      skip("unterminated VEVENT (no END:VEVENT)", uid);
      return std::nullopt;
    }
    Pending p;
    p.uid = uid.value_or("");
    const auto* rid = ev.prop("RECURRENCE-ID");
    // Returns before any time is read, because this kind only leads to marking the whole series
    // unsupported.
    if (param_is(*rid, "RANGE", "THISANDFUTURE")) {
      p.this_and_future = true;
      return p;
    }
    auto instant = resolve_when(*rid, table);
    if (!instant) {
      skip(prefix + "RECURRENCE-ID " + instant.error(), uid);
      return std::nullopt;
    }
    const auto* status = ev.prop("STATUS");
    // A cancelled instance needs no DTSTART, so this test comes before the one for missing times.
    if (status && core::equals_ascii_ci(trim_white_space(status->value), "CANCELLED")) {
      p.ov.cancelled = true;
    } else {
      const auto* dtstart = ev.prop("DTSTART");
      if (!dtstart) {
        skip(prefix + "override missing DTSTART", uid);
        return std::nullopt;
      }
      auto start = resolve_when(*dtstart, table);
      if (!start) {
        skip(prefix + "override DTSTART " + start.error(), uid);
        return std::nullopt;
      }
      auto end = read_end(ev, *start, table);
      if (!end) {
        skip(end.error().kind == EndFailure::Dtend ? prefix + "override DTEND " + end.error().text
                                                   : prefix + "override invalid DURATION",
             uid);
        return std::nullopt;
      }
      p.ov.all_day = is_date(*start);
      p.ov.start = fmt_when(*start);
      p.ov.end = fmt_when(*end);
    }
    if (const auto* summary = ev.prop("SUMMARY")) p.ov.subject = unescape_text(summary->value);
    // The key is the UTC text, so one instant written in two ways gives one key: 10:00 in Berlin
    // on 10 March 2025 and 09:00Z are the same instance.
    p.ov.recurrence_id = fmt_when(*instant);
    return p;
  }

  // Joins an override to its master by UID. The count of matches goes up for each one that finds a
  // master, including repeats and those for this and future instances.
  void attach_override(Pending p) {
    const auto found = by_uid_.find(p.uid);
    // The master may have been seen in the first pass and then skipped as unreadable; its
    // overrides then go without an entry of their own.
    if (found == by_uid_.end()) return;
    ++out_.overrides_matched;
    auto& rec = out_.events[found->second].recurrence;
    if (p.this_and_future) {
      rec.unsupported = true;
      return;
    }
    auto& instances = overrides_by_id_[found->second];
    if (const auto same = instances.find(p.ov.recurrence_id); same != instances.end()) {
      // An exact repeat changes nothing and is ignored.
      if (rec.overrides[same->second] == p.ov) return;
      // Two different versions of one instance give no ground for choosing, so the series becomes
      // unsupported. The list and its index are cleared together, because the stored positions
      // would otherwise point into an emptied list.
      rec.unsupported = true;
      rec.overrides.clear();
      instances.clear();
      skip("VEVENT " + p.uid + ": two different overrides for " + p.ov.recurrence_id, p.uid);
      return;
    }
    // The position is the size before the push, and the id must be copied before `p.ov` is moved
    // away.
    instances.emplace(p.ov.recurrence_id, rec.overrides.size());
    rec.overrides.push_back(std::move(p.ov));
  }

  // Refers to the caller's object, as do the account id, href and etag below, so all four must
  // outlive the reader.
  IcsParse& out_;
  // Accepted events by UID, and each master's overrides by recurrence id, as positions: a
  // large object must not cost a scan of everything read so far per event.
  std::unordered_map<std::string, std::size_t> by_uid_;
  std::unordered_map<std::size_t, std::unordered_map<std::string, std::size_t>> overrides_by_id_;
  std::string_view account_id_;
  const std::optional<std::string>& href_;
  const std::optional<std::string>& etag_;
};

}  // namespace

// White space is trimmed only to test for a blank UID; the returned value keeps it. Masters and
// overrides both come through here, so their keys agree.
std::optional<std::string> event_uid(const Component& vevent) {
  const auto* p = vevent.prop("UID");
  if (!p || trim_white_space(p->value).empty()) return std::nullopt;
  return unescape_text(p->value);
}

CalResult<IcsParse> parse_ics_document(std::string_view text, std::string_view account_id,
                                       const std::optional<std::string>& href,
                                       const std::optional<std::string>& etag) {
  return parse_ics_document_with(text, account_id, href, etag);
}

CalResult<IcsParse> parse_ics_document_with(std::string_view text, std::string_view account_id,
                                            const std::optional<std::string>& href,
                                            const std::optional<std::string>& etag) {
  auto roots = parse_components(text);
  bool has_calendar = false, has_event = false;
  for (const auto& r : roots) {
    has_calendar |= r.name == "VCALENDAR";
    has_event |= r.name == "VEVENT";
  }
  // Applies only when there is no VCALENDAR at all; beside a real calendar, bare events are not
  // read.
  if (!has_calendar && has_event) {
    // Objects of bare VEVENTs (with or without their VTIMEZONEs) read like calendars.
    Component wrapper;
    wrapper.name = "VCALENDAR";
    wrapper.begin_line = "BEGIN:VCALENDAR";
    wrapper.closed = true;
    // Every root moves in, VTIMEZONEs included, so the TZIDs of the events can still be resolved.
    for (auto& r : roots) wrapper.children.push_back(Node{std::move(r)});
    roots.clear();
    roots.push_back(std::move(wrapper));
    has_calendar = true;
  }
  IcsParse out;
  if (!has_calendar) {
    // Blank text gives an empty result, while other text without a calendar is an error.
    if (trim_white_space(text).empty()) return out;
    return fail(CalError::parse("no VCALENDAR in the calendar data"));
  }
  // One reader serves all calendars of the document, so its UID index spans them.
  CalendarReader reader(out, account_id, href, etag);
  for (const auto& r : roots) {
    if (r.name == "VCALENDAR") reader.read(r);
  }
  return out;
}

Result<When, std::string> resolve_when(const ContentLine& line, const TzTable& table) {
  return resolve_value(line, line.value, table);
}

// Tries the forms in a fixed order: date, UTC, local time. `raw` is separate from the line so that
// one piece of a comma list can be resolved with the parameters of its line.
Result<When, std::string> resolve_value(const ContentLine& line, std::string_view raw,
                                        const TzTable& table) {
  const auto v = trim_white_space(raw);
  // Eight digits count as a date even when the line does not say VALUE=DATE.
  if (param_is(line, "VALUE", "DATE") || (v.size() == 8 && util::all_digits(v))) {
    auto d = eight_digit_date(v);
    if (!d) return fail(quoted(v) + " is not a DATE");
    return When{*d};
  }
  // The Z decides before TZID is looked at, so a UTC value ignores that parameter.
  if (!v.empty() && (v.back() == 'Z' || v.back() == 'z')) {
    auto l = parse_local(v.substr(0, v.size() - 1));
    if (!l) return fail(quoted(v) + " is not a UTC DATE-TIME");
    return When{UtcTime{l->time_since_epoch()}};
  }
  auto local = parse_local(v);
  if (!local) {
    // Values ending in Z are settled above, so this serves those with a numeric offset:
    // 2025-03-10T09:00:00+01:00 is 08:00 UTC.
    auto t = util::parse_rfc3339(v);
    if (!t) return fail(quoted(v) + " is not a DATE-TIME");
    return When{*t};
  }
  if (auto tzid = line.param("TZID")) {
    auto u = table.to_utc(*tzid, *local);
    if (!u) return fail(u.error());
    return When{*u};
  }
  // A time with neither Z nor TZID is taken in the zone of the machine, so the same text can give
  // different instants on different machines.
  auto u = machine_local_to_utc(*local);
  if (!u) return fail(quoted(v) + " has no local-time equivalent");
  return When{*u};
}

// A date stands for midnight UTC of that day, whatever the local zone.
UtcTime when_instant(const When& w) {
  if (const auto* d = std::get_if<date::year_month_day>(&w)) return UtcTime{date::sys_days{*d}};
  return std::get<UtcTime>(w);
}

std::string fmt_when(const When& w) { return util::rfc3339_utc(when_instant(w)); }

// Adds up the items in seconds and applies the sign last: P1DT2H is 86400 + 7200 = 93600. Letters
// may be in either case, and the order of items within a part is not checked.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || (t[0] != 'P' && t[0] != 'p')) return std::nullopt;
  t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  bool time_part = false;
  bool any_item = false;
  std::string digits;
  std::int64_t total = 0;
  for (char raw : t) {
    const char c = (raw >= 'a' && raw <= 'z') ? char(raw - 'a' + 'A') : raw;
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    if (c == 'T') {
      // A T may come only once, and not after digits still waiting for their unit.
      if (!digits.empty() || time_part) return std::nullopt;
      time_part = true;
      continue;
    }
    std::int64_t unit = 0;
    // Weeks and days count only before the T, hours, minutes and seconds only after it. M
    // therefore always means minutes, and P1M is refused.
    if (!time_part && c == 'W')
      unit = 604800;
    else if (!time_part && c == 'D')
      unit = 86400;
    else if (time_part && c == 'H')
      unit = 3600;
    else if (time_part && c == 'M')
      unit = 60;
    else if (time_part && c == 'S')
      unit = 1;
    else
      return std::nullopt;
    if (digits.empty()) return std::nullopt;
    auto n = util::parse_unsigned<std::uint64_t>(digits);
    // Checked before the cast to a signed type below, which could otherwise turn a large number
    // negative.
    if (!n || *n > std::uint64_t(INT64_MAX)) return std::nullopt;
    digits.clear();
    std::int64_t item = 0;
    if (__builtin_mul_overflow(std::int64_t(*n), unit, &item)) return std::nullopt;
    if (__builtin_add_overflow(total, item, &total)) return std::nullopt;
    // Tested after every item, so the total is within bounds when its sign is changed at the end.
    if (total > kMaxDurationSeconds) return std::nullopt;
    any_item = true;
  }
  // Refuses digits without a unit, as in PT15, and a duration without items, such as PT.
  if (!digits.empty() || !any_item) return std::nullopt;
  return std::chrono::seconds{negative ? -total : total};
}

}  // namespace orlin::calendar
