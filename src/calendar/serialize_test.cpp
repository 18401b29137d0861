/*
 * Checks the iCalendar text written for new events and the result of merging an edit onto a
 * server's copy. Many expectations are exact lines, compared after splitting at CR LF, so order,
 * folding and escaping count along with content. Create tests also parse the text back to show
 * that the event survives the round trip. The merge tests get their edit from parsing the server's
 * text or build one by hand, then run event_instants before merge_into_server_copy, which needs
 * its result.
 */
#include "calendar/serialize.h"

#include <gtest/gtest.h>

#include "calendar/ics_parse.h"
#include "calendar/test_zones.h"

namespace orlin::calendar {
namespace {

NormalizedEvent timed(std::string start, std::string end) {
  NormalizedEvent e;
  e.event_id = "ev1";
  e.subject = "Sync";
  e.start = std::move(start);
  e.end = std::move(end);
  return e;
}

// Expects every line to end in CR LF, the last one included, because pos moves past both
// characters. Folded lines are not joined, so a continuation comes out as an entry of its own that
// starts with a space.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto e = text.find("\r\n", pos);
    out.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

bool has_line(const std::string& text, const std::string& l) {
  for (const auto& x : lines_of(text))
    if (x == l) return true;
  return false;
}

TEST(EventInstants, TimedAndAllDay) {
  auto t = event_to_ics(timed("2025-05-01T10:00:00+02:00", "2025-05-01T11:00:00+02:00"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(has_line(*t, "DTSTART:20250501T080000Z"));
  EXPECT_TRUE(has_line(*t, "DTEND:20250501T090000Z"));
  struct Case {
    const char* start;
    const char* end;
    const char* dtstart;
    const char* dtend;
  };
  // In order: an end at midnight is already exclusive; a zero-length event still gets one day; an
  // end at noon on 3 May takes in that day and gives 4 May; and with an offset the days are those
  // of UTC, so 30 April 22:00Z to 1 May 22:00Z covers 30 April and 1 May.
  const Case kCases[] = {
      {"2025-05-01T00:00:00Z", "2025-05-02T00:00:00Z", "20250501", "20250502"},
      {"2025-05-01T00:00:00Z", "2025-05-01T00:00:00Z", "20250501", "20250502"},
      {"2025-05-01T00:00:00Z", "2025-05-03T12:00:00Z", "20250501", "20250504"},
      {"2025-05-01T00:00:00+02:00", "2025-05-02T00:00:00+02:00", "20250430", "20250502"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.end);
    auto e = timed(c.start, c.end);
    e.all_day = true;
    auto text = event_to_ics(e);
    ASSERT_TRUE(text);
    EXPECT_TRUE(has_line(*text, std::string("DTSTART;VALUE=DATE:") + c.dtstart));
    EXPECT_TRUE(has_line(*text, std::string("DTEND;VALUE=DATE:") + c.dtend));
  }
  auto bad = event_instants(timed(" soon", "2025-05-01T11:00:00Z"));
  EXPECT_EQ(bad.error().text(),
            "parse error: event start \" soon\" is not an RFC 3339 time and is not writable "
            "(fail-closed)");
  auto back = event_instants(timed("2025-05-01T11:00:00Z", "2025-05-01T10:00:00Z"));
  EXPECT_EQ(back.error().text(),
            "parse error: event ends before it starts and is not writable (fail-closed)");
}

TEST(EventToIcs, FullObjectInOrder) {
  auto e = timed("2025-05-01T08:00:00Z", "2025-05-01T09:00:00Z");
  // Holds the three characters TEXT escapes with a backslash, and a CR LF, which must become a
  // single escaped newline.
  e.subject = "a;b,c\\d\r\ne";
  e.sequence = 3;
  e.location = "Room 1";
  // The euro sign takes three octets, so the fold has to count octets. The name and colon take 12,
  // leaving room for 63 of the 100 letters on the first line and 37 for the next.
  e.notes = std::string(100, 'n') + "\xE2\x82\xAC";
  // One alarm before the start, one after it with a blank action that falls back to DISPLAY, and
  // one at the start itself.
  e.alarms = {{15, "DISPLAY"}, {-5, "  "}, {0, "AUDIO"}};
  e.organizer_email = "boss@x.org";
  // The second status contains a space and cannot be a PARTSTAT token, so that attendee is written
  // without the parameter.
  e.attendees = {{"a@x.org", std::nullopt, "accepted"}, {"b@x.org", std::nullopt, "needs action"}};
  e.rrule = "FREQ=WEEKLY";
  e.show_as = ShowAs::Free;
  auto text = event_to_ics(e);
  ASSERT_TRUE(text);
  auto l = lines_of(*text);
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[0], "BEGIN:VCALENDAR");
  EXPECT_EQ(l[2], "PRODID:-//Orlin Mail//cal//EN");
  EXPECT_EQ(l[4], "UID:ev1");
  // DTSTAMP comes from the clock, so just its shape is checked: 8 characters of name and colon
  // plus 16 of time make 24.
  EXPECT_TRUE(l[5].starts_with("DTSTAMP:") && l[5].size() == 24) << l[5];
  // Compared as one list to the end, so an extra or misplaced line fails too.
  const std::vector<std::string> rest(l.begin() + 6, l.end());
  const std::vector<std::string> want{
      "DTSTART:20250501T080000Z", "DTEND:20250501T090000Z", "SUMMARY:a\\;b\\,c\\\\d\\ne",
      "SEQUENCE:3", "LOCATION:Room 1",
      // DESCRIPTION folded at 75 octets; continuation lines start with a space.
      "DESCRIPTION:" + std::string(63, 'n'), " " + std::string(37, 'n') + "\xE2\x82\xAC",
      "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT15M", "END:VALARM", "BEGIN:VALARM",
      "ACTION:DISPLAY", "TRIGGER:PT5M", "END:VALARM", "BEGIN:VALARM", "ACTION:AUDIO",
      "TRIGGER:PT0M", "END:VALARM", "ORGANIZER:mailto:boss@x.org",
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@x.org", "ATTENDEE:mailto:b@x.org", "RRULE:FREQ=WEEKLY",
      "TRANSP:TRANSPARENT", "END:VEVENT", "END:VCALENDAR"};
  EXPECT_EQ(rest, want);
  // What is written reads back as the same event.
  auto back = parse_ics_document(*text, "a", std::nullopt, std::nullopt);
  ASSERT_TRUE(back && back->events.size() == 1);
  EXPECT_EQ(back->events[0].subject, e.subject.substr(0, 7) + "\ne");
  EXPECT_EQ(back->events[0].notes, e.notes);
  e.show_as = ShowAs::Tentative;
  EXPECT_FALSE(has_line(*event_to_ics(e), "TRANSP:TRANSPARENT"));
}

// The id is TEXT on the wire (escaped) and comes back exactly, spaces at its ends included;
// an edit of that object finds it by the same id.
TEST(EventToIcs, TheIdReadsBackAsWritten) {
  struct Case {
    std::string id;
    std::string line;
  };
  // The fifth id already looks escaped: its backslash and its comma are each escaped again, which
  // gives three backslashes before the comma, and reading undoes exactly that.
  const Case kCases[] = {
      {"plain-1", "UID:plain-1"},
      {"team,alpha", "UID:team\\,alpha"},
      {"a;b", "UID:a\\;b"},
      {"a\\b", "UID:a\\\\b"},
      {"a\\,b", "UID:a\\\\\\,b"},
      {" spaced id ", "UID: spaced id "},
      {"x:y@host", "UID:x:y@host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto e = timed("2025-05-01T08:00:00Z", "2025-05-01T09:00:00Z");
    e.event_id = c.id;
    auto text = event_to_ics(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(lines_of(*text).at(4), c.line);
    auto back = parse_ics_document(*text, "a", std::nullopt, std::nullopt);
    ASSERT_TRUE(back && back->events.size() == 1);
    EXPECT_EQ(back->events[0].event_id, c.id);
    auto in = event_instants(e);
    ASSERT_TRUE(in);
    e.subject = "Edited";
    // The merge finds the master by id, so this succeeds when the escaped UID in the text is
    // matched with the unescaped event_id.
    auto merged = merge_into_server_copy(*text, e, *in, "20250301T120000Z");
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_TRUE(has_line(merged->text, c.line)) << merged->text;
    EXPECT_TRUE(has_line(merged->text, "SUMMARY:Edited")) << merged->text;
  }
}

TEST(DtLine, ZoneFromTheServerLine) {
  auto cal =
      vcalendar(std::string("BEGIN:VCALENDAR\r\n") + testzones::kBerlin + "\r\nEND:VCALENDAR");
  auto table = TzTable::from_calendar(*cal);
  auto server = ContentLine::parse("DTSTART;X=1;TZID=\"Europe/Berlin\":20250101T090000");
  // 1 July 08:00Z, which is 10:00 in Berlin under summer time although the server's line is in
  // January.
  const UtcTime t = date::sys_days{date::year{2025} / 7 / 1} + std::chrono::hours{8};
  EXPECT_EQ(dt_line("DTEND", &*server, t, false, table),
            "DTEND;TZID=\"Europe/Berlin\":20250701T100000");
  auto unknown = ContentLine::parse("DTSTART;TZID=Mars/Base:20250101T090000");
  EXPECT_EQ(dt_line("DTEND", &*unknown, t, false, table), "DTEND:20250701T080000Z");
  EXPECT_EQ(dt_line("DTSTART", nullptr, t, true, table), "DTSTART;VALUE=DATE:20250701");
  EXPECT_EQ(escape_ics("a\rb\r\nc"), "ab\\nc");
}

// ---- merge onto the server copy ----

const std::string kServer =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n" + std::string(testzones::kBerlin) +
    "\r\nBEGIN:VEVENT\r\nUID:m1\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20250110T090000\r\nDTEND;TZID=Europe/Berlin:20250110T100000\r\n"
    "SUMMARY:Old\r\nDESCRIPTION:keep me\r\nX-CUSTOM;P=1:value\r\nthis line does not parse\r\n"
    "CATEGORIES:a,b\r\nLAST-MODIFIED:20240101T000000Z\r\nSEQUENCE:5\r\nLOCATION:Room\r\n"
    "ORGANIZER;CN=Boss:mailto:boss@x.org\r\n"
    "ATTENDEE;CN=\"Doe, J\";PARTSTAT=NEEDS-ACTION:mailto:j@x.org\r\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:gone@x.org\r\nATTENDEE:urn:uuid:room-7\r\n"
    "RRULE:FREQ=WEEKLY\r\nTRANSP:OPAQUE\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:m1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250117T090000\r\n"
    "DTSTART;TZID=Europe/Berlin:20250117T110000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Takes the first parsed event, which the tests below edit as the master of the series.
NormalizedEvent edit_of_server() {
  auto p = parse_ics_document(kServer, "a", std::nullopt, std::nullopt);
  return p->events.at(0);
}

// Cuts out the first VEVENT with UID:m1, from that line up to END:VEVENT. The changed instance has
// the same UID, so stopping at the first end keeps it out; nested VALARM lines stay in. Lines are
// joined with LF for easy comparison.
std::string master_lines(const std::string& merged) {
  auto l = lines_of(merged);
  std::string out;
  bool in = false;
  for (const auto& x : l) {
    if (x == "UID:m1" && !in) in = true;
    if (in && x == "END:VEVENT") break;
    if (in) out += x + "\n";
  }
  return out;
}

// The stamp is fixed rather than read from the clock, so whole merged objects can be compared.
CalResult<MergedCopy> merge(const NormalizedEvent& e, std::string_view server = kServer) {
  auto in = event_instants(e);
  EXPECT_TRUE(in);
  return merge_into_server_copy(server, e, *in, "20250301T120000Z");
}

TEST(MergeIntoServerCopy, SubjectEditKeepsEverythingElse) {
  auto e = edit_of_server();
  e.subject = "New, title";
  e.sequence = 3;
  auto m = merge(e);
  ASSERT_TRUE(m) << m.error().text();
  // The number follows the server's 5, not the edit's 3.
  EXPECT_EQ(m->sequence, 6);
  // Besides SUMMARY, just DTSTAMP, LAST-MODIFIED and SEQUENCE may differ from kServer, and each
  // line stays in its place, the unparsable one included.
  EXPECT_EQ(master_lines(m->text),
            "UID:m1\nDTSTAMP:20250301T120000Z\n"
            "DTSTART;TZID=Europe/Berlin:20250110T090000\nDTEND;TZID=Europe/Berlin:20250110T100000\n"
            "SUMMARY:New\\, title\nDESCRIPTION:keep me\nX-CUSTOM;P=1:value\n"
            "this line does not parse\nCATEGORIES:a,b\nLAST-MODIFIED:20250301T120000Z\n"
            "SEQUENCE:6\nLOCATION:Room\nORGANIZER;CN=Boss:mailto:boss@x.org\n"
            "ATTENDEE;CN=\"Doe, J\";PARTSTAT=NEEDS-ACTION:mailto:j@x.org\n"
            "ATTENDEE;PARTSTAT=ACCEPTED:mailto:gone@x.org\nATTENDEE:urn:uuid:room-7\n"
            "RRULE:FREQ=WEEKLY\nTRANSP:OPAQUE\nBEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT10M\n"
            "END:VALARM\n");
  // The zone, the instance and the calendar's own lines come back as they were.
  EXPECT_NE(m->text.find(std::string(testzones::kBerlin)), std::string::npos);
  EXPECT_NE(m->text.find("RECURRENCE-ID;TZID=Europe/Berlin:20250117T090000"), std::string::npos);
  EXPECT_TRUE(m->text.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"));
}

TEST(MergeIntoServerCopy, MovesAttendeesLocationNotesRuleAndTransp) {
  auto e = edit_of_server();
  e.start = "2025-01-10T09:00:00Z";  // one hour later in Berlin (10:00)
  e.end = "2025-01-10T10:30:00Z";
  e.location.reset();
  e.notes = "new notes";
  e.rrule.reset();
  e.show_as = ShowAs::Free;
  e.attendees = {{"J@X.org", std::nullopt, "accepted"}, {"new@x.org", std::nullopt, std::nullopt}};
  auto m = merge(e);
  ASSERT_TRUE(m) << m.error().text();
  // Removed lines leave no gap, a changed TRANSP keeps its place, and the new attendee comes after
  // the last property but before the alarm.
  EXPECT_EQ(master_lines(m->text),
            "UID:m1\nDTSTAMP:20250301T120000Z\n"
            "DTSTART;TZID=Europe/Berlin:20250110T100000\nDTEND;TZID=Europe/Berlin:20250110T113000\n"
            "SUMMARY:Old\nDESCRIPTION:new notes\nX-CUSTOM;P=1:value\nthis line does not parse\n"
            "CATEGORIES:a,b\nLAST-MODIFIED:20250301T120000Z\nSEQUENCE:6\n"
            "ORGANIZER;CN=Boss:mailto:boss@x.org\n"
            "ATTENDEE;CN=\"Doe, J\";PARTSTAT=ACCEPTED:mailto:j@x.org\nATTENDEE:urn:uuid:room-7\n"
            "TRANSP:TRANSPARENT\nATTENDEE:mailto:new@x.org\nBEGIN:VALARM\nACTION:DISPLAY\n"
            "TRIGGER:-PT10M\nEND:VALARM\n");
  EXPECT_NE(m->text.find("RECURRENCE-ID"), std::string::npos);
}

TEST(MergeIntoServerCopy, DurationAndMissingLines) {
  const std::string server =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d1\r\nDTSTART:20250110T090000Z\r\n"
      "DURATION:PT1H\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  NormalizedEvent e;
  e.event_id = "d1";
  e.subject = "S";
  e.start = "2025-01-10T10:00:00Z";
  e.end = "2025-01-10T11:00:00Z";
  e.location = "L";
  e.show_as = ShowAs::Free;
  // The edit moves the event by an hour but keeps its length, so DURATION still fits and stays.
  // Lines the server lacked are added after the existing properties and before the alarm.
  auto same_length = merge(e, server);
  ASSERT_TRUE(same_length) << same_length.error().text();
  // Without a SEQUENCE on the server counting starts from 0.
  EXPECT_EQ(same_length->sequence, 1);
  EXPECT_NE(same_length->text.find(
                "DTSTART:20250110T100000Z\r\nDURATION:PT1H\r\nDTSTAMP:20250301T120000Z\r\n"
                "SUMMARY:S\r\nLOCATION:L\r\nSEQUENCE:1\r\nTRANSP:TRANSPARENT\r\nBEGIN:VALARM"),
            std::string::npos)
      << same_length->text;
  // Now two hours long, so DURATION:PT1H would be wrong and DTEND takes its place.
  e.end = "2025-01-10T12:00:00Z";
  auto longer = merge(e, server);
  EXPECT_NE(longer->text.find("DTSTART:20250110T100000Z\r\nDTEND:20250110T120000Z\r\n"),
            std::string::npos)
      << longer->text;
}

TEST(MergeIntoServerCopy, NotesLeftAloneKeepTheServersDescription) {
  auto server = [](const std::string& description) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:n1\r\nDTSTART:20250110T090000Z\r\n"
           "DTEND:20250110T100000Z\r\nSUMMARY:S\r\n" +
           description + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string kAltrep = "DESCRIPTION;ALTREP=\"cid:part1@x.org\";LANGUAGE=en:Agenda\\n\\n";
  struct Case {
    const char* name;
    std::string description;
    std::optional<std::string> notes;  // as the host's edit carries them
    std::string expect;                // the master's DESCRIPTION line, or "" for none
  };
  const Case kCases[] = {
      // The host sees the notes trimmed: sent back unchanged, the line stays as it was.
      {"unchanged with parameters and trailing lines", kAltrep, "Agenda", kAltrep},
      {"unchanged with surrounding spaces", "DESCRIPTION:  Agenda ", " Agenda",
       "DESCRIPTION:  Agenda "},
      {"blank on both sides", "DESCRIPTION: ", std::nullopt, "DESCRIPTION: "},
      {"changed", kAltrep, "Agenda v2", "DESCRIPTION:Agenda v2"},
      {"cleared", kAltrep, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto text = server(c.description);
    auto parsed = parse_ics_document(text, "a", std::nullopt, std::nullopt);
    ASSERT_TRUE(parsed && parsed->events.size() == 1);
    // Going through the wire form gives the edit its notes the way a host sends them, with
    // from_wire's treatment applied.
    auto wire = parsed->events[0].to_wire();
    wire.notes = c.notes;
    const auto e = NormalizedEvent::from_wire(wire);
    auto m = merge(e, text);
    ASSERT_TRUE(m) << m.error().text();
    std::string found;
    // lines_of does not unfold, which is fine here because the sample lines are under 75 octets.
    // found stays empty when the merge dropped the line.
    for (const auto& l : lines_of(m->text)) {
      if (l.starts_with("DESCRIPTION")) found = l;
    }
    EXPECT_EQ(found, c.expect) << m->text;
  }
}

TEST(MergeIntoServerCopy, Refusals) {
  auto e = edit_of_server();
  e.attendees.clear();
  // An edit with an empty list is refused while the server has attendees. The count of 3 includes
  // the urn:uuid line.
  auto none = merge(e);
  EXPECT_EQ(none.error().text(),
            "write not allowed: the edit to m1 carries no attendees but the server event has 3; "
            "refusing to remove every attendee");
  e = edit_of_server();
  EXPECT_EQ(merge(e, "garbage").error().text(),
            "parse error: the server copy is not iCalendar data; the edit to m1 was not written");
  // The UID matches, but with a RECURRENCE-ID this is one changed instance and not the master an
  // edit applies to.
  EXPECT_EQ(merge(e,
                  "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m1\r\nRECURRENCE-ID:20250101T000000Z\r\n"
                  "END:VEVENT\r\nEND:VCALENDAR\r\n")
                .error()
                .text(),
            "parse error: the server copy has no event m1; the edit to m1 was not written");
}

}  // namespace
}  // namespace orlin::calendar
