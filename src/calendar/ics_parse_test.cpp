/*
 * Turns small hand-written calendar texts into events and compares times, fields, overrides and
 * skip reasons with what is expected. A test builds its text from wrapped VEVENT bodies, runs it
 * through a helper that fails the test on a parse error, then looks at the events, the skip list
 * and the count of matched overrides. Most times carry a UTC mark, an offset or a zone defined in
 * the text; the floating ones depend on the TZ environment variable, which a guard object sets for
 * the length of one test. Durations are also checked on their own, without a calendar around them.
 */
#include "calendar/ics_parse.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "calendar/test_zones.h"

namespace orlin::calendar {
namespace {

// The body has to end with its own CRLF, because END:VCALENDAR is appended straight after it and
// would otherwise run into the last line.
std::string cal(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n";
}
std::string vevent(const std::string& body) { return "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n"; }

// Uses EXPECT, since gtest's ASSERT macros can't return from a function with a result. After a
// failure the caller gets an empty IcsParse, so its own size checks fail too.
IcsParse parse(const std::string& text) {
  // The quotes are part of the etag, and a later test expects them back unchanged. The href also
  // turns up in skip reports.
  auto r = parse_ics_document(text, "acct", std::string("/c/1.ics"), std::string("\"e1\""));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : IcsParse{};
}

// Sets TZ for the enclosing scope and restores it in the destructor, so a test that leaves early
// through an ASSERT doesn't pass its zone on to the next one. The environment belongs to the whole
// process, so code running at the same time on other threads would see the change.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid once the environment changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again rather than set to an empty text.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  // Holds no value when TZ was not set at all, which differs from holding an empty string.
  std::optional<std::string> old_;
};

// An all-day event covers at least one whole day: from 2024-03-10, no end, PT1H and -P2D all give
// 2024-03-11. A timed event may have zero length, and without DTEND or DURATION it ends at its
// start. A timed end before the start gets the event skipped.
TEST(ParseIcs, EndsFromDtendDurationOrDefault) {
  struct Case {
    const char* name;
    const char* lines;
    // Left empty in the skipped cases, where it is not compared.
    const char* start;
    const char* end;  // empty: skipped with `reason`
    const char* reason;
  };
  // Ends are exclusive: P3D from the 10th gives midnight of the 13th. 09:00+02:00 is 07:00Z, and
  // PT30M then ends it at 07:30Z. TZID=UTC resolves with no VTIMEZONE, while Europe/Berlin needs
  // one in the text. P1H is refused because hours must follow a T.
  const Case kCases[] = {
      {"all-day default", "DTSTART;VALUE=DATE:20240310\r\n", "2024-03-10T00:00:00Z",
       "2024-03-11T00:00:00Z", ""},
      {"all-day one hour", "DTSTART;VALUE=DATE:20240310\r\nDURATION:PT1H\r\n",
       "2024-03-10T00:00:00Z", "2024-03-11T00:00:00Z", ""},
      {"all-day three days", "DTSTART;VALUE=DATE:20240310\r\nDURATION:P3D\r\n",
       "2024-03-10T00:00:00Z", "2024-03-13T00:00:00Z", ""},
      {"all-day negative", "DTSTART;VALUE=DATE:20240310\r\nDURATION:-P2D\r\n",
       "2024-03-10T00:00:00Z", "2024-03-11T00:00:00Z", ""},
      {"timed default", "DTSTART:20240310T090000Z\r\n", "2024-03-10T09:00:00Z",
       "2024-03-10T09:00:00Z", ""},
      {"timed equal end", "DTSTART:20240310T090000Z\r\nDTEND:20240310T090000Z\r\n",
       "2024-03-10T09:00:00Z", "2024-03-10T09:00:00Z", ""},
      {"rfc3339 offset", "DTSTART:2024-03-10T09:00:00+02:00\r\nDURATION:PT30M\r\n",
       "2024-03-10T07:00:00Z", "2024-03-10T07:30:00Z", ""},
      {"utc alias tzid", "DTSTART;TZID=UTC:20240310T090000\r\n", "2024-03-10T09:00:00Z",
       "2024-03-10T09:00:00Z", ""},
      {"ends before", "DTSTART:20240310T090000Z\r\nDTEND:20240310T080000Z\r\n", "", "",
       "VEVENT u1: ends before it starts"},
      {"negative duration", "DTSTART:20240310T090000Z\r\nDURATION:-PT1H\r\n", "", "",
       "VEVENT u1: ends before it starts"},
      {"bad duration", "DTSTART:20240310T090000Z\r\nDURATION:P1H\r\n", "", "",
       "VEVENT u1: invalid DURATION"},
      {"bad dtend", "DTSTART:20240310T090000Z\r\nDTEND:soon\r\n", "", "",
       "VEVENT u1: DTEND \"soon\" is not a DATE-TIME"},
      {"bad date", "DTSTART;VALUE=DATE:20240230\r\n", "", "",
       "VEVENT u1: DTSTART \"20240230\" is not a DATE"},
      {"bad utc", "DTSTART:2024031T090000Z\r\n", "", "",
       "VEVENT u1: DTSTART \"2024031T090000Z\" is not a UTC DATE-TIME"},
      {"missing dtstart", "SUMMARY:x\r\n", "", "", "VEVENT u1: missing DTSTART"},
      {"zone without definition", "DTSTART;TZID=Europe/Berlin:20240310T090000\r\n", "", "",
       "VEVENT u1: DTSTART TZID Europe/Berlin has no VTIMEZONE definition in the calendar data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = parse(cal(vevent(std::string("UID:u1\r\n") + c.lines)));
    if (*c.end) {
      // ASSERT stops the whole test here, which keeps events[0] from being read out of an empty
      // vector; cases after a failing one are then not run.
      ASSERT_EQ(p.events.size(), 1u);
      EXPECT_EQ(p.events[0].start, c.start);
      EXPECT_EQ(p.events[0].end, c.end);
      EXPECT_EQ(p.events[0].event_id, "u1");
      EXPECT_TRUE(p.skipped.empty());
    } else {
      ASSERT_TRUE(p.events.empty());
      ASSERT_EQ(p.skipped.size(), 1u);
      EXPECT_EQ(p.skipped[0].reason, c.reason);
      EXPECT_EQ(p.skipped[0].uid, "u1");
      EXPECT_EQ(p.skipped[0].href, "/c/1.ics");
    }
  }
}

TEST(ParseIcs, FieldsAlarmsAttendeesAndZoneDetails) {
  // The VTIMEZONE has to be in the same calendar, as the Berlin times are resolved through it.
  // RRULE has blanks around its value, SEQUENCE a plus sign and TRANSP lower case, and all three
  // are still expected to be read.
  auto p = parse(cal(std::string(testzones::kBerlin) + "\r\n" +
                     vevent("UID:m1\r\nDTSTART;TZID=Europe/Berlin:20240115T090000\r\n"
                            "DTEND;TZID=Europe/Berlin:20240115T100000\r\n"
                            "SUMMARY:Plan\\, review\\; go\r\nLOCATION:\r\nDESCRIPTION:\r\n"
                            "ORGANIZER;CN=Boss:MAILTO:Boss@Example.com\r\n"
                            "ATTENDEE;CN=\"Doe, J\";PARTSTAT=ACCEPTED:mailto:j@x.org\r\n"
                            "ATTENDEE:urn:uuid:nobody\r\nATTENDEE:mailto:k@x.org\r\n"
                            "RRULE: FREQ=WEEKLY \r\nSEQUENCE:+4\r\nTRANSP:transparent\r\n"
                            "EXDATE;TZID=Europe/Berlin:20240122T090000,20240129T090000\r\n"
                            "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                            "BEGIN:VALARM\r\nACTION:audio\r\nTRIGGER:PT5M\r\nEND:VALARM\r\n"
                            "BEGIN:VALARM\r\nTRIGGER:-PT90S\r\nEND:VALARM\r\n"
                            "BEGIN:VALARM\r\nTRIGGER:-PT59S\r\nEND:VALARM\r\n"
                            "BEGIN:VALARM\r\nTRIGGER;RELATED=END:-PT5M\r\nEND:VALARM\r\n"
                            "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240101T000000Z\r\n"
                            "END:VALARM\r\n")));
  ASSERT_EQ(p.events.size(), 1u);
  const auto& e = p.events[0];
  // Berlin is one hour ahead of UTC in January, so 09:00 local becomes 08:00Z.
  EXPECT_EQ(e.start, "2024-01-15T08:00:00Z");
  EXPECT_EQ(e.end, "2024-01-15T09:00:00Z");
  EXPECT_EQ(e.subject, "Plan, review; go");
  // An empty LOCATION stays an empty string, while an empty DESCRIPTION leaves the notes without a
  // value.
  EXPECT_EQ(e.location, "");
  EXPECT_FALSE(e.notes);
  // The scheme is removed whatever its case, but the case of the address itself is kept.
  EXPECT_EQ(e.organizer_email, "Boss@Example.com");
  // Three ATTENDEE lines give two attendees, because the urn:uuid one holds no mail address.
  ASSERT_EQ(e.attendees.size(), 2u);
  EXPECT_EQ(e.attendees[0], (EventAttendee{"j@x.org", "Doe, J", "accepted"}));
  EXPECT_EQ(e.attendees[1], (EventAttendee{"k@x.org", std::nullopt, std::nullopt}));
  EXPECT_EQ(e.rrule, "FREQ=WEEKLY");
  EXPECT_EQ(e.sequence, 4);
  EXPECT_EQ(e.show_as, ShowAs::Free);
  // Minutes count backwards from the start, so -PT15M gives 15 and PT5M gives -5. Part minutes are
  // cut off: 90 seconds give 1 and 59 give 0. An alarm without ACTION becomes DISPLAY. Four of the
  // six alarms remain, as the one relative to the end and the one at a fixed time are left out.
  EXPECT_EQ(e.alarms, (std::vector<EventAlarm>{
                          {15, "DISPLAY"}, {-5, "AUDIO"}, {1, "DISPLAY"}, {0, "DISPLAY"}}));
  EXPECT_EQ(e.recurrence.tzid, "Europe/Berlin");
  // The wall-clock time stays as written next to its zone name, while the start field has already
  // been converted to UTC.
  EXPECT_EQ(e.recurrence.start_local, "20240115T090000");
  EXPECT_EQ(e.recurrence.vtimezone, std::string(testzones::kBerlin));
  // The TZID of the line applies to both values in its comma-separated list.
  EXPECT_EQ(e.recurrence.exdates,
            (std::vector<std::string>{"2024-01-22T08:00:00Z", "2024-01-29T08:00:00Z"}));
  EXPECT_EQ(e.href, "/c/1.ics");
  EXPECT_EQ(e.etag, "\"e1\"");
  EXPECT_EQ(e.account_id, "acct");

  // One unreadable value in an EXDATE list is enough to skip the event, even though the value
  // before it resolves.
  auto bad_ex = parse(cal(std::string(testzones::kBerlin) + "\r\n" +
                          vevent("UID:m2\r\nDTSTART:20240115T090000Z\r\n"
                                 "EXDATE;TZID=Europe/Berlin:20240122T090000,junk\r\n")));
  ASSERT_EQ(bad_ex.skipped.size(), 1u);
  EXPECT_EQ(bad_ex.skipped[0].reason, "VEVENT m2: EXDATE \"junk\" is not a DATE-TIME");

  auto plain = parse(cal(vevent("UID:m3\r\nDTSTART:20240115T090000Z\r\n")));
  EXPECT_EQ(plain.events[0].subject, "(no subject)");
  EXPECT_EQ(plain.events[0].show_as, ShowAs::Busy);
  // For a UTC start the local form is the same time without the Z, and no zone name goes with it.
  EXPECT_EQ(plain.events[0].recurrence.start_local, "20240115T090000");
  EXPECT_FALSE(plain.events[0].recurrence.tzid);
}

TEST(ParseIcs, OverridesAttachToTheirMaster) {
  const std::string master = vevent(
      "UID:s1\r\nDTSTART:20240101T090000Z\r\nDTEND:20240101T100000Z\r\n"
      "RRULE:FREQ=DAILY\r\nSUMMARY:Daily\r\n");
  // RECURRENCE-ID names the slot being replaced, 09:00 on the 2nd, and DTSTART gives the new time,
  // 11:00.
  const std::string moved = vevent(
      "UID:s1\r\nRECURRENCE-ID:20240102T090000Z\r\nDTSTART:20240102T110000Z\r\n"
      "DTEND:20240102T120000Z\r\nSUMMARY:Moved\r\n");
  // A cancelled instance needs no DTSTART. Without the STATUS line the same shape is refused, as
  // the last case of this test shows.
  const std::string cancelled =
      vevent("UID:s1\r\nRECURRENCE-ID:20240103T090000Z\r\nSTATUS:cancelled\r\n");
  // The moved instance stands before its master, so matching can't depend on the master being read
  // first.
  auto p = parse(cal(moved + master + cancelled));
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.overrides_matched, 2u);
  const auto& ov = p.events[0].recurrence.overrides;
  ASSERT_EQ(ov.size(), 2u);
  EXPECT_EQ(ov[0], (RecurrenceOverride{"2024-01-02T09:00:00Z", false, "2024-01-02T11:00:00Z",
                                       "2024-01-02T12:00:00Z", "Moved", false}));
  EXPECT_EQ(ov[1], (RecurrenceOverride{"2024-01-03T09:00:00Z", true, std::nullopt, std::nullopt,
                                       std::nullopt, false}));

  // Identical repeats both count as matched, but only one is stored and nothing is reported.
  auto twice_same = parse(cal(master + moved + moved));
  EXPECT_EQ(twice_same.overrides_matched, 2u);
  EXPECT_EQ(twice_same.events[0].recurrence.overrides.size(), 1u);
  EXPECT_TRUE(twice_same.skipped.empty());

  std::string other = moved;
  other.replace(other.find("Moved"), 5, "Other");
  // When two instances for one slot differ, neither is chosen: both are dropped, the series is
  // marked unsupported and one skip is reported.
  auto differ = parse(cal(master + moved + other));
  EXPECT_TRUE(differ.events[0].recurrence.overrides.empty());
  EXPECT_TRUE(differ.events[0].recurrence.unsupported);
  ASSERT_EQ(differ.skipped.size(), 1u);
  EXPECT_EQ(differ.skipped[0].reason,
            "VEVENT s1: two different overrides for 2024-01-02T09:00:00Z");

  // A change to this and all later instances isn't stored as a single override; the series is
  // marked unsupported instead.
  auto future = parse(cal(master + vevent("UID:s1\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:"
                                          "20240105T090000Z\r\nDTSTART:20240105T100000Z\r\n")));
  EXPECT_TRUE(future.events[0].recurrence.unsupported);
  EXPECT_TRUE(future.events[0].recurrence.overrides.empty());

  // An instance whose master is elsewhere is an event of its own.
  auto orphan = parse(cal(moved));
  ASSERT_EQ(orphan.events.size(), 1u);
  EXPECT_EQ(orphan.events[0].start, "2024-01-02T11:00:00Z");

  // An instance in a second calendar of the same text is read as an event: duplicate UID.
  auto split = parse(cal(master) + cal(moved));
  ASSERT_EQ(split.events.size(), 1u);
  ASSERT_EQ(split.skipped.size(), 1u);
  EXPECT_EQ(split.skipped[0].reason, "VEVENT s1: duplicate UID in one calendar object");

  auto bad_override = parse(cal(master + vevent("UID:s1\r\nRECURRENCE-ID:20240102T090000Z\r\n")));
  ASSERT_EQ(bad_override.skipped.size(), 1u);
  EXPECT_EQ(bad_override.skipped[0].reason, "VEVENT s1: override missing DTSTART");
}

TEST(ParseIcs, ManyEventsKeepDuplicatesAndOverridesApart) {
  // Many masters, each with two instances listed before and after all masters, a repeated
  // master every 100th UID, and one conflicting instance: each lands with its own master.
  constexpr int kMasters = 3000;
  // The day is padded to two digits, so 2 becomes 20240102 in both RECURRENCE-ID and DTSTART.
  auto instance = [](int i, int day, const char* summary) {
    const std::string d = day < 10 ? "0" + std::to_string(day) : std::to_string(day);
    return vevent("UID:u" + std::to_string(i) + "\r\nRECURRENCE-ID:202401" + d +
                  "T090000Z\r\nDTSTART:202401" + d + "T110000Z\r\nSUMMARY:" + summary + "\r\n");
  };
  std::string body;
  for (int i = 0; i < kMasters; ++i) body += instance(i, 2, "early");
  for (int i = 0; i < kMasters; ++i) {
    body += vevent("UID:u" + std::to_string(i) +
                   "\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:m" +
                   std::to_string(i) + "\r\n");
    if (i % 100 == 0) {
      body +=
          vevent("UID:u" + std::to_string(i) + "\r\nDTSTART:20240101T090000Z\r\nSUMMARY:again\r\n");
    }
  }
  for (int i = 0; i < kMasters; ++i) body += instance(i, 3, "late");
  // u7 already has an instance for the 2nd with the summary "early", so this one conflicts with
  // it. The next line adds a new slot after the conflict.
  body += instance(7, 2, "conflict");
  body += instance(7, 4, "after");

  auto p = parse(cal(body));
  ASSERT_EQ(p.events.size(), std::size_t(kMasters));
  // Two instances for each of 3000 masters plus the two extra ones for u7 make 6002; the
  // conflicting one counts as matched as well.
  EXPECT_EQ(p.overrides_matched, std::size_t(2 * kMasters + 2));
  // Repeated masters at 0, 100 and so on up to 2900 give 30 reports, and the conflict adds one, 31
  // in all.
  ASSERT_EQ(p.skipped.size(), std::size_t(kMasters / 100 + 1));
  EXPECT_EQ(p.skipped[0].reason, "VEVENT u0: duplicate UID in one calendar object");
  EXPECT_EQ(p.skipped[1].reason, "VEVENT u100: duplicate UID in one calendar object");
  EXPECT_EQ(p.skipped.back().reason, "VEVENT u7: two different overrides for 2024-01-02T09:00:00Z");
  for (int i = 0; i < kMasters; ++i) {
    // Events come out in the order of their masters, and the first master of a repeated UID wins,
    // so no subject is "again".
    const auto& e = p.events[std::size_t(i)];
    ASSERT_EQ(e.event_id, "u" + std::to_string(i));
    ASSERT_EQ(e.subject, "m" + std::to_string(i));
    if (i == 7) continue;
    ASSERT_EQ(e.recurrence.overrides.size(), 2u) << e.event_id;
    EXPECT_EQ(e.recurrence.overrides[0].subject, "early");
    EXPECT_EQ(e.recurrence.overrides[1].recurrence_id, "2024-01-03T09:00:00Z");
    EXPECT_FALSE(e.recurrence.unsupported);
  }
  // The conflict drops the instances known so far; one met afterwards is kept.
  const auto& seven = p.events[7].recurrence;
  EXPECT_TRUE(seven.unsupported);
  ASSERT_EQ(seven.overrides.size(), 1u);
  EXPECT_EQ(seven.overrides[0].subject, "after");
}

TEST(ParseIcs, DocumentShapes) {
  // Zone and events stand at the top level without a VCALENDAR around them and are still read. New
  // York is four hours behind UTC in July, so 09:00 becomes 13:00Z.
  auto bare = parse(std::string(testzones::kNewYork) + "\r\n" +
                    vevent("UID:a\r\nDTSTART;TZID=America/New_York:20240710T090000\r\n") +
                    vevent("UID:b\r\nDTSTART:20240710T090000Z\r\n"));
  ASSERT_EQ(bare.events.size(), 2u);
  EXPECT_EQ(bare.events[0].start, "2024-07-10T13:00:00Z");

  // Blank text is a success with no events, whereas text without any calendar content is an error.
  auto blank = parse_ics_document("  \r\n", "a", std::nullopt, std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->events.empty());
  auto junk = parse_ics_document("hello", "a", std::nullopt, std::nullopt);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "parse error: no VCALENDAR in the calendar data");

  // END:VCALENDAR arrives while the VEVENT is still open, so the event is reported as unterminated
  // rather than read with the lines it has.
  auto unterminated = parse(cal("BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20240101T000000Z\r\n") + "");
  ASSERT_EQ(unterminated.skipped.size(), 1u);
  EXPECT_EQ(unterminated.skipped[0].reason, "unterminated VEVENT (no END:VEVENT)");
  // A UID of blanks only counts as missing, so the report carries no uid either.
  auto no_uid = parse(cal(vevent("UID:  \r\nDTSTART:20240101T000000Z\r\n")));
  EXPECT_EQ(no_uid.skipped[0].reason, "VEVENT missing UID");
  EXPECT_FALSE(no_uid.skipped[0].uid);
}

// A UID is TEXT: its escapes are undone and its spaces kept, for masters, their instances
// and skip reports alike.
TEST(ParseIcs, UidsAreUnescapedAndKeptWhole) {
  auto p = parse(cal(
      vevent("UID:a\\,b \r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\n") +
      vevent("UID:a\\,b \r\nRECURRENCE-ID:20240102T090000Z\r\nDTSTART:20240102T100000Z\r\n") +
      vevent("UID:c\\;d\\\\\r\n")));
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].event_id, "a,b ");
  EXPECT_EQ(p.events[0].recurrence.overrides.size(), 1u);
  EXPECT_EQ(p.overrides_matched, 1u);
  ASSERT_EQ(p.skipped.size(), 1u);
  EXPECT_EQ(p.skipped[0].reason, "VEVENT c;d\\: missing DTSTART");
  EXPECT_EQ(p.skipped[0].uid, "c;d\\");
}

TEST(ParseIcs, FloatingTimesUseTheMachineZone) {
  // Has to be set before any parsing, because floating times are resolved through the machine's
  // zone.
  ScopedTz tz("America/New_York");
  struct Case {
    const char* local;
    const char* utc;
  };
  // In January New York is five hours behind UTC. On 3 November 01:30 occurs at 05:30Z and again
  // at 06:30Z. On 10 March 02:30 doesn't exist; read with the offset before the jump it is 07:30Z,
  // which clocks there show as 03:30.
  const Case kCases[] = {
      {"20240115T090000", "2024-01-15T14:00:00Z"},
      {"20241103T013000", "2024-11-03T05:30:00Z"},  // repeated: earlier instant
      {"20240310T023000", "2024-03-10T07:30:00Z"},  // in the jump: shifted by the hour
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.local);
    auto p = parse(cal(vevent(std::string("UID:f\r\nDTSTART:") + c.local + "\r\n")));
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].start, c.utc);
  }
}

TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  // Units may come in any order: P1D2W is 86400 + 1209600 = 1296000 seconds. Outer blanks, a plus
  // sign and lower case are accepted. A number needs a unit and a unit needs a number. The last
  // two rows sit on either side of the limit: times 1000, the first still fits in 2^63-1
  // milliseconds and the second doesn't.
  const Case kCases[] = {
      {"PT1H30M", 5400},
      {"-P1W", -604800},
      {"P1DT12H", 129600},
      {"P1D2W", 1296000},
      {" +pt15m ", 900},
      {"P", std::nullopt},
      {"PT", std::nullopt},
      {"P1H", std::nullopt},
      {"PT1D", std::nullopt},
      {"P1", std::nullopt},
      {"1D", std::nullopt},
      {"", std::nullopt},
      {"P1T2H", std::nullopt},
      {"PTH", std::nullopt},
      {"P99999999999999999999D", std::nullopt},
      {"PT9223372036854775S", 9223372036854775},
      {"PT9223372036854776S", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = parse_duration(c.text);
    if (c.secs) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->count(), *c.secs);
    } else {
      EXPECT_FALSE(d);
    }
  }
}

}  // namespace
}  // namespace orlin::calendar
