/*
 * Pins the JSON forms of the calendar records and the text form of calendar times by comparing
 * whole strings. Most tests walk a table: a JSON text goes through read_json_text with one
 * record's reader, and outcome turns the result into either the rendered record or the error text.
 * One comparison thus covers defaults, output key order and the exact wording of failures. Meeting
 * briefs and sync states are checked in the writing direction only.
 */
#include "core/protocol/calendar.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "core/provider/model.h"

namespace orlin::core {
namespace {

// Folds both outcomes of a read into one string, so a table row needs a single expected text.
// `render` runs only on success; a failure gives the error's full text after "err ".
template <class T, class Render>
std::string outcome(const Result<T, json::Error>& r, Render render) {
  if (!r) return "err " + r.error().text();
  return "ok " + render(*r);
}

struct Case {
  std::string_view name;
  std::string_view json;
  std::string_view expected;  // "ok " + the record written back, or "err " + the error
};

// Input keys may come in any order and the unknown "extra" is skipped, but the output order is
// fixed. Absent flags, show_as, attendees and sequence come back as defaults, while absent or null
// optional texts leave no key. Six array values suffice because what follows the fifth has a
// default; four fail for want of `end`. 9223372036854775808 is 2^63, one above the largest signed
// 64-bit value.
TEST(CalendarEventWire, ReadsAndWritesBack) {
  constexpr Case kCases[] = {
      {"the five required keys",
       R"({"event_id":"e1","account_id":"c1","subject":"Sync","start":"2024-05-01T09:00:00+02:00","end":"2024-05-01T10:00:00+02:00"})",
       R"(ok {"event_id":"e1","account_id":"c1","subject":"Sync","start":"2024-05-01T09:00:00+02:00","end":"2024-05-01T10:00:00+02:00","all_day":false,"show_as":"","attendees":[],"sequence":0,"recurrence_unsupported":false,"recurrence_truncated":false})"},
      {"every key, in another order, nulls for optional texts",
       R"({"notes":"n","recurrence_truncated":true,"recurrence_unsupported":true,"series_id":"s",)"
       R"("sequence":-3,"href":"/c/e1.ics","etag":"\"7\"","rrule":"FREQ=WEEKLY","attendees":[{"email":"a@x","status":"ACCEPTED"}],)"
       R"("show_as":"busy","location":"Room 1","organizer_email":null,"all_day":true,"end":"b","start":"a",)"
       R"("subject":"S","account_id":"c1","event_id":"e1","extra":{}})",
       R"(ok {"event_id":"e1","account_id":"c1","subject":"S","start":"a","end":"b","all_day":true,"location":"Room 1","show_as":"busy","attendees":[{"email":"a@x","status":"ACCEPTED"}],"rrule":"FREQ=WEEKLY","etag":"\"7\"","href":"/c/e1.ics","sequence":-3,"series_id":"s","recurrence_unsupported":true,"recurrence_truncated":true,"notes":"n"})"},
      {"array form with the first six values", R"(["e1","c1","S","a","b",true])",
       R"(ok {"event_id":"e1","account_id":"c1","subject":"S","start":"a","end":"b","all_day":true,"show_as":"","attendees":[],"sequence":0,"recurrence_unsupported":false,"recurrence_truncated":false})"},
      {"array of four", R"(["e1","c1","S","a"])",
       "err invalid length 4, expected struct CalendarEventWire with 18 elements"},
      {"subject missing", R"({"event_id":"e1","account_id":"c1","start":"a","end":"b"})",
       "err missing field `subject`"},
      {"fractional sequence",
       R"({"event_id":"e","account_id":"c","subject":"s","start":"a","end":"b","sequence":2.5})",
       "err invalid type: floating point `2.5`, expected i64"},
      {"sequence as a text",
       R"({"event_id":"e","account_id":"c","subject":"s","start":"a","end":"b","sequence":"2"})",
       R"(err invalid type: string "2", expected i64)"},
      {"sequence beyond 64 bits",
       R"({"event_id":"e","account_id":"c","subject":"s","start":"a","end":"b","sequence":9223372036854775808})",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {"null for a flag with a default",
       R"({"event_id":"e","account_id":"c","subject":"s","start":"a","end":"b","all_day":null})",
       "err invalid type: null, expected a boolean"},
      {"attendees not a list",
       R"({"event_id":"e","account_id":"c","subject":"s","start":"a","end":"b","attendees":{}})",
       "err invalid type: map, expected a sequence"},
      {"an attendee without email",
       R"({"event_id":"e","account_id":"c","subject":"s","start":"a","end":"b","attendees":[{"name":"N"}]})",
       "err missing field `email`"},
      {"a key twice", R"({"event_id":"e","event_id":"e"})", "err duplicate field `event_id`"},
      {"null", "null", "err invalid type: null, expected struct CalendarEventWire"},
  };
  for (const auto& c : kCases) {
    // Attaches the row's name to a failure; EXPECT_EQ does not stop the test, so the remaining
    // rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_json_text(c.json, read_calendar_event_wire),
                      [](const CalendarEventWire& e) { return to_json(e); }),
              c.expected);
  }
}

// Each attendee in the list may be an object or an array. ["a@x","Ann"] ends before the status,
// which then gets no key on output, just like the null name. Too many values are worded
// differently from too few: four give "expected 3 elements in sequence", whereas a short event
// array names its struct.
TEST(CalendarAttendeeWire, StoredAttendeeText) {
  constexpr Case kCases[] = {
      {"email only", R"([{"email":"a@x"}])", R"(ok [{"email":"a@x"}])"},
      {"array forms and nulls",
       R"([["a@x","Ann"],{"email":"b@x","name":null,"status":"TENTATIVE"}])",
       R"(ok [{"email":"a@x","name":"Ann"},{"email":"b@x","status":"TENTATIVE"}])"},
      {"empty list", "[]", "ok []"},
      {"too long an attendee", R"([["a@x","A","S","x"]])",
       "err invalid length 4, expected 3 elements in sequence"},
      {"not a list", R"({"email":"a@x"})", "err invalid type: map, expected a sequence"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_json_text(c.json, read_calendar_attendees),
                      [](const std::vector<CalendarAttendeeWire>& a) { return to_json(a); }),
              c.expected);
  }
}

// An absent write_enabled comes back as false. The provider is plain text, so "exchange" survives
// the round trip. ["c1"] fails because provider, the second element, has no default.
TEST(CalendarAccountWire, ReadsAndWritesBack) {
  constexpr Case kCases[] = {
      {"read-only by default", R"({"account_id":"c1","provider":"caldav"})",
       R"(ok {"account_id":"c1","provider":"caldav","write_enabled":false})"},
      {"an unknown provider word is carried", R"(["c1","exchange",true,"a@x","Work"])",
       R"(ok {"account_id":"c1","provider":"exchange","write_enabled":true,"email":"a@x","display_name":"Work"})"},
      {"provider missing", R"({"account_id":"c1"})", "err missing field `provider`"},
      {"array of one", R"(["c1"])",
       "err invalid length 1, expected struct CalendarAccountWire with 5 elements"},
      {"write_enabled as text", R"({"account_id":"c1","provider":"p","write_enabled":"yes"})",
       R"(err invalid type: string "yes", expected a boolean)"},
      {"a number", "7", "err invalid type: integer `7`, expected struct CalendarAccountWire"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_json_text(c.json, read_calendar_account_wire),
                      [](const CalendarAccountWire& a) { return to_json(a); }),
              c.expected);
  }
}

// Rendered with `diagnostic`, whose text shows the password as redacted even when it is empty, and
// tells of the header only whether it is present. A null header means none, but a null password is
// an error.
TEST(CalendarCredential, EveryKeyMayBeMissingAndNoSecretIsShown) {
  constexpr Case kCases[] = {
      {"empty object", "{}",
       R"(ok CalendarCredential { username: "", password: <redacted>, auth_header: None })"},
      {"empty array", "[]",
       R"(ok CalendarCredential { username: "", password: <redacted>, auth_header: None })"},
      {"all three", R"(["u","hunter2","Bearer abc"])",
       R"(ok CalendarCredential { username: "u", password: <redacted>, auth_header: Some(<redacted>) })"},
      {"null header", R"({"username":"u","auth_header":null})",
       R"(ok CalendarCredential { username: "u", password: <redacted>, auth_header: None })"},
      {"null password", R"({"password":null})", "err invalid type: null, expected a string"},
      {"four values", R"(["u","p","h","x"])",
       "err invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_json_text(c.json, read_calendar_credential),
                      [](const CalendarCredential& cr) { return diagnostic(cr); }),
              c.expected);
  }
  // The table would look the same for any password, so the values behind the redaction are
  // compared here through expose().
  auto full = read_json_text(R"(["u","hunter2","Bearer abc"])", read_calendar_credential);
  // Ends the test on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->password.expose(), "hunter2");
  EXPECT_EQ(full->auth_header->expose(), "Bearer abc");
}

TEST(MeetingBrief, WrittenForms) {
  MeetingBriefWire empty;
  // Both lists are written even when empty, while an unset event and note leave no key.
  EXPECT_EQ(to_json(empty), R"({"attendees":[],"related_threads":[]})");

  MeetingBriefWire brief;
  CalendarEventWire event;
  event.event_id = "e1";
  event.account_id = "c1";
  event.subject = "S";
  event.start = "a";
  event.end = "b";
  event.show_as = "free";
  brief.event = event;
  // The braces fill the members in declaration order. The first attendee's unset texts vanish from
  // the output, yet its thread count of 0 is still written.
  brief.attendees = {MeetingBriefAttendeeWire{"a@x", {}, 0, {}, {}},
                     MeetingBriefAttendeeWire{"b@x", "Bo", 4, "Re: plan", "2024-05-01T09:00:00Z"}};
  brief.related_threads = {MeetingBriefThreadWire{"t1", {}, "snip", "m1"}};
  brief.note = "from stored mail";
  EXPECT_EQ(
      to_json(brief),
      R"({"event":{"event_id":"e1","account_id":"c1","subject":"S","start":"a","end":"b","all_day":false,"show_as":"free","attendees":[],"sequence":0,"recurrence_unsupported":false,"recurrence_truncated":false},)"
      R"("attendees":[{"email":"a@x","recent_thread_count":0},{"email":"b@x","name":"Bo","recent_thread_count":4,"last_subject":"Re: plan","last_message_at":"2024-05-01T09:00:00Z"}],)"
      R"("related_threads":[{"thread_id":"t1","snippet":"snip","account_id":"m1"}],"note":"from stored mail"})");

  // The value is written as a JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(to_json(CalendarSyncState::Backoff), R"("backoff")");
  EXPECT_EQ(to_json(CalendarSyncState::Ok), R"("ok")");
}

// Rows sit on both sides of each limit: 253402300799 is the last second of year 9999, and one more
// gives an empty text, as does one second before year 0000. -1 must round down to the previous
// day's 23:59:59, not toward zero. The smallest 64-bit value must not wrap into a valid year.
TEST(CalendarTime, WholeSecondsInUtcAndEmptyOutsideFourDigitYears) {
  struct TimeCase {
    std::int64_t seconds;
    std::string_view expected;
  };
  constexpr TimeCase kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1714554000, "2024-05-01T09:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, ""},
      {-62167219201, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_calendar_time(c.seconds), c.expected);
  }
}

}  // namespace
}  // namespace orlin::core
