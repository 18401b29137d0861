/*
 * Exercises how calendar events become stored rows and how a pass's writes reach the store. The
 * first tests turn events into rows, compare their JSON columns literally and expand one row back
 * into instances. The sweep tests feed recorded answers to the guard that decides whether rows the
 * server did not list may be removed. The fixture tests run apply_upserts against a store fixture,
 * where the order of calls matters: each apply works on the rows and account left by the one
 * before. The last two tests separate a failure inside the calendar's own store call from a lock
 * poisoned by another user.
 */
#include "calendar_sync/records.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "calendar/expand.h"
#include "calendar/ics_parse.h"
#include "calendar_sync/config.h"
#include "calendar_sync/host_events.h"
#include "calendar_sync/test_store.h"
#include "core/json_fields.h"

namespace orlin::calendar_sync {
namespace {

using store::CalendarAccountRecord;
using store::MailStore;

// The end carries a +01:00 offset on purpose, so a conversion that ignored offsets would give a
// different end_ms. The default account matches the "cal" that the guard and fixture tests use;
// passing another one makes the event foreign.
NormalizedEvent event(std::string id, std::string account = "cal") {
  NormalizedEvent e;
  e.event_id = std::move(id);
  e.account_id = std::move(account);
  e.subject = "Standup";
  e.start = "2030-01-02T09:00:00Z";
  e.end = "2030-01-02T09:30:00+01:00";
  return e;
}

// One complete event with both a start and an end, so nothing in it gives the sweep guard a reason
// to hold back. The lines end in CRLF, as iCalendar requires.
const std::string kIcs =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20300102T090000Z\r\n"
    "DTEND:20300102T093000Z\r\nSUMMARY:A\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
// The event has no DTSTART, so it is skipped while the document around it is still well formed.
// That isolates the skipped-event condition from an unreadable feed.
const std::string kIcsSkipped =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:b\r\nSUMMARY:no start\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Wraps calendar text in a one-response CalDAV answer. The opening and closing response tags
// differ in case, so the complete form balances only if case is ignored. With close_last false
// just the closing response tag is missing while the multistatus still ends, which means checking
// for the outer end tag alone would not notice. The text is inserted unescaped, so it must not
// contain markup characters.
std::string multistatus(const std::string& ics, bool close_last = true) {
  std::string body =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:Response><D:href>/c/a.ics</D:href>"
      "<D:propstat><D:prop><D:getetag>\"1\"</D:getetag><C:calendar-data>" +
      ics + "</C:calendar-data></D:prop></D:propstat>";
  body += close_last ? "</D:RESPONSE></D:multistatus>" : "</D:multistatus>";
  return body;
}

TEST(EventRowTest, BuildsTheStoredRowWithItsJsonForms) {
  auto e = event("e1");
  e.show_as = calendar::ShowAs::Tentative;
  e.attendees = {{"a@x", std::string("Ann"), std::string("accepted")}, {"b@x", {}, {}}};
  e.alarms = {{15, "DISPLAY"}, {-5, "AUDIO"}};
  e.notes = "bring \"slides\"";
  e.recurrence.exdates = {"20300109T090000Z"};
  e.recurrence.overrides = {{"20300116T090000Z", true, {}, {}, {}, false}};
  e.rrule = "FREQ=WEEKLY";
  e.sequence = 3;
  auto row = normalized_to_record(e, 42);
  ASSERT_TRUE(row);
  // 09:00Z on that day. The end below works out half an hour earlier than this start, and the row
  // is still built: conversion needs readable times, not an end after the start.
  EXPECT_EQ(row->start_ms, 1'893'574'800'000);
  EXPECT_EQ(row->end_ms, 1'893'573'000'000);  // 09:30+01:00 is 08:30Z
  EXPECT_EQ(row->subject, "Standup");
  EXPECT_EQ(row->show_as, "tentative");
  EXPECT_EQ(row->updated_at_ms, 42);
  EXPECT_EQ(
      row->attendees_json,
      R"([{"email":"a@x","name":"Ann","status":"accepted"},{"email":"b@x","name":null,"status":null}])");
  EXPECT_EQ(row->recurrence.exdates_json, R"(["20300109T090000Z"])");
  // Alarms and notes have no column of their own here; they travel in overrides_json beside the
  // overrides. The comparison is on exact text, so key order and quote escaping are part of what
  // is fixed.
  EXPECT_EQ(row->recurrence.overrides_json,
            "{\"alarms\":[" + calendar::alarm_to_json(e.alarms[0]) + "," +
                calendar::alarm_to_json(e.alarms[1]) +
                R"(],"notes":"bring \"slides\"","overrides":[)" +
                calendar::recurrence_override_to_json(e.recurrence.overrides[0]) +
                R"(],"unsupported":false})");

  auto plain = normalized_to_record(event("e2"), 0);
  ASSERT_TRUE(plain);
  // An event without alarms or notes leaves those keys out altogether, while "overrides" and
  // "unsupported" are present even when there is nothing to tell.
  EXPECT_EQ(plain->recurrence.overrides_json, R"({"overrides":[],"unsupported":false})");
  EXPECT_EQ(plain->attendees_json, "[]");

  // A space instead of "T" and no offset make the end unreadable. The result is no row at all,
  // rather than a row with a missing or zero end.
  auto bad_end = event("e3");
  bad_end.end = "2030-01-02 09:30";
  EXPECT_FALSE(normalized_to_record(bad_end, 0));
}

// RDATE periods are stored as their starts among the series' instants, which every reader
// of "rdates" reads as instants, and their ends by those starts under a key of their own;
// the host is answered each period's instance until the period's end.
TEST(EventRowTest, StoresRdatePeriodsAsInstantsAndTheirEndsApart) {
  // Covers both ways to write a period: start/end, and start/duration, where 12:00 plus PT30M
  // gives 12:30. The plain RDATE has no end of its own and takes the event's one-hour length.
  auto parsed = calendar::parse_ics_document(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:p\r\nDTSTART:20300101T090000Z\r\n"
      "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=2\r\nRDATE:20300110T090000Z\r\n"
      "RDATE;VALUE=PERIOD:20300105T120000Z/20300105T150000Z,20300107T120000Z/PT30M\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      "cal", std::nullopt, std::nullopt);
  ASSERT_TRUE(parsed && parsed->events.size() == 1u);
  auto row = normalized_to_record(parsed->events[0], 0);
  ASSERT_TRUE(row);
  // "rdates" keeps the order of the document, so 10 January comes before 5 and 7 January. Only the
  // two periods appear under "rdate_ends"; the plain date has no entry there.
  EXPECT_EQ(row->recurrence.overrides_json,
            R"({"overrides":[],"rdate_ends":{"2030-01-05T12:00:00Z":"2030-01-05T15:00:00Z",)"
            R"("2030-01-07T12:00:00Z":"2030-01-07T12:30:00Z"},"rdates":["2030-01-10T09:00:00Z",)"
            R"("2030-01-05T12:00:00Z","2030-01-07T12:00:00Z"],"unsupported":false})");
  auto stored = core::json::parse(row->recurrence.overrides_json);
  ASSERT_TRUE(stored);
  const auto* object = stored->as_object();
  ASSERT_TRUE(object);
  for (const auto& m : *object) {
    if (m.key != "rdates") continue;
    auto instants = core::json::read_string_seq(m.value);
    ASSERT_TRUE(instants);
    for (const auto& i : *instants) EXPECT_TRUE(calendar::parse_ms(i)) << i;
  }

  // Reads the row back the way the host does. The rule yields 1 and 2 January, the stored ends
  // give the periods three hours and thirty minutes, and 10 January lasts one hour. The answer is
  // in time order although "rdates" is not.
  auto answered = expand_calendar_rows({*row}, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(answered) << answered.error();
  std::vector<std::string> spans;
  for (const auto& w : *answered) spans.push_back(w.start + " " + w.end);
  EXPECT_EQ(spans, (std::vector<std::string>{
                       "2030-01-01T09:00:00Z 2030-01-01T10:00:00Z",
                       "2030-01-02T09:00:00Z 2030-01-02T10:00:00Z",
                       "2030-01-05T12:00:00Z 2030-01-05T15:00:00Z",
                       "2030-01-07T12:00:00Z 2030-01-07T12:30:00Z",
                       "2030-01-10T09:00:00Z 2030-01-10T10:00:00Z"}));
}

TEST(SweepGuardTest, SweepsOnlyWhenEveryAnswerProvesComplete) {
  // An event the server did list but that cannot become a row is not rewritten, so its older row
  // would look unseen and be swept. The guard has to hold back for it.
  auto bad_time = event("x");
  bad_time.start = "tomorrow";
  struct Case {
    std::string name;
    std::vector<NormalizedEvent> events;
    std::vector<ObservedResponse> answers;
    bool suppressed;
  };
  // Each answer is a body and a status. Most suppressed cases spoil one thing and keep the rest
  // good: the 404 sits beside a complete 207, so a single bad answer is enough. Having no answers
  // also suppresses, since nothing was proved. The last three cases show that an empty calendar or
  // an empty 204 can still count as complete.
  const std::vector<Case> cases = {
      {"no answers", {event("a")}, {}, true},
      {"a non-2xx answer", {event("a")}, {{multistatus(kIcs), 207}, {"", 404}}, true},
      {"a 1xx answer", {}, {{"", 199}}, true},
      {"an unclosed response", {event("a")}, {{multistatus(kIcs, false), 207}}, true},
      {"a skipped event in a multistatus", {event("a")}, {{multistatus(kIcsSkipped), 207}}, true},
      {"a skipped event in a feed", {}, {{kIcsSkipped, 200}}, true},
      {"an unreadable feed", {}, {{"BEGIN:VEVENT\r\nno end", 200}}, true},
      {"a foreign account id", {event("a", "other")}, {{multistatus(kIcs), 207}}, true},
      {"an event that cannot be stored", {bad_time}, {{multistatus(kIcs), 207}}, true},
      {"a complete multistatus", {event("a")}, {{multistatus(kIcs), 207}}, false},
      {"a complete feed and an empty answer", {}, {{kIcs, 200}, {"", 204}}, false},
      {"an empty multistatus", {}, {{"<d:multistatus xmlns:d=\"DAV:\"/>", 207}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweep_suppressed("cal", c.events, c.answers), c.suppressed) << c.name;
  }
}

TEST(SweepGuardTest, CountsResponseTagsByLocalName) {
  // A self-closing tag counts as an opening, so the sum here is 1 + 1 - 1 = 1.
  EXPECT_EQ(response_tag_balance("<d:RESPONSE><x:response/></D:Response>"), 1);
  // Neither a longer name that merely starts with "response" nor a declaration or processing
  // instruction is counted.
  EXPECT_EQ(response_tag_balance("<response-x><!DOCTYPE response><?response?></response-x>"), 0);
  // The local name is what follows the last colon, so the first tag counts: 1 - 1 - 1 = -1. The
  // balance can go below zero.
  EXPECT_EQ(response_tag_balance("<a:b:response></response></response>"), -1);
}

// Starts each test with one stored CalDAV account, "cal", and no events, and keeps the row in hand
// so tests can pass it as the one a pass started from.
class ApplyUpsertsTest : public ::testing::Test {
 protected:
  ApplyUpsertsTest() {
    account.account_id = "cal";
    account.provider = "caldav";
    account.config_json = R"({"calendar_url":"https://h/c/"})";
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(fx.with([&](MailStore& s) { return s.upsert_calendar_account(account); }));
  }
  // `record` is the account row to write and `from` is the row the pass believes is stored. The
  // result counts the events written, not those removed or skipped.
  CalResult<std::uint64_t> apply(const CalendarAccountRecord& record,
                                 std::optional<CalendarAccountRecord> from,
                                 std::vector<NormalizedEvent> events, std::int64_t cutoff,
                                 bool skip) {
    return fx.run(apply_upserts(record, from, events, fx.persist, cutoff, skip));
  }
  std::vector<std::string> stored_ids() {
    auto rows = fx.with([](MailStore& s) { return s.list_calendar_events("cal", {}, {}); });
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.event_id);
    // Sorted so the comparisons do not depend on the order in which the store lists rows.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  testsupport::StoreFixture fx;
  CalendarAccountRecord account;
};

TEST_F(ApplyUpsertsTest, SweepsOnlyRowsOlderThanThePassAndNeverWhenSuppressed) {
  ASSERT_EQ(*apply(account, account, {event("old"), event("kept")}, 1'000, true), 2u);
  auto bad = event("bad");
  bad.end = "later";
  const auto cutoff = now_ms() + 60'000;  // the rows above are older than this pass
  // Suppressed: the new row is written, nothing is removed, the unstorable one is skipped.
  ASSERT_EQ(*apply(account, account, {event("kept"), bad}, cutoff, true), 1u);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"kept", "old"}));
  // A complete pass removes the row it no longer saw, never a row it wrote itself.
  ASSERT_EQ(*apply(account, account, {event("kept")}, cutoff, false), 1u);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"kept"}));
  auto kept = fx.with([](MailStore& s) { return s.get_calendar_event("cal", "kept"); });
  // The cutoff lies a minute ahead of the clock, so a plain clock stamp would fall below it. A row
  // written by the pass is stamped no earlier than the cutoff, which keeps it out of that pass's
  // own sweep.
  EXPECT_GE((*kept)->updated_at_ms, cutoff);
}

TEST_F(ApplyUpsertsTest, WritesTheRewrittenAccountRow) {
  auto rewritten = account;
  rewritten.config_json = R"({"calendar_url":"https://h/alice/c/"})";
  // The write goes through because the stored row still equals `from`; the new URL is allowed to
  // differ from it.
  ASSERT_TRUE(apply(rewritten, account, {}, 0, true));
  auto row = fx.with([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_EQ((*row)->config_json, rewritten.config_json);
}

TEST_F(ApplyUpsertsTest, ARowTheHostRemovedOrReplacedIsNotBroughtBack) {
  auto replaced = account;
  replaced.config_json = R"({"calendar_url":"https://other/c/"})";
  ASSERT_TRUE(fx.with([&](MailStore& s) { return s.upsert_calendar_account(replaced); }));
  // The store now holds `replaced`, not the row this pass started from. The whole apply is
  // refused: neither the account nor the event is written.
  auto r = apply(account, account, {event("a")}, 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CalError::Kind::Other);
  auto row = fx.with([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_EQ((*row)->config_json, replaced.config_json);
  EXPECT_TRUE(stored_ids().empty());

  ASSERT_TRUE(fx.with([](MailStore& s) { return s.remove_calendar_account("cal"); }));
  // Here `from` equals the last stored row, yet there is no row any more. Absence is refused like
  // a change, so a late pass cannot recreate a removed account.
  EXPECT_FALSE(apply(replaced, replaced, {event("a")}, 0, false));
  row = fx.with([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_FALSE(*row);
}

TEST_F(ApplyUpsertsTest, AFailingCalendarStoreCallLeavesTheStoreUsable) {
  // The exception is caught inside the persist call and comes back as an error with its text, so
  // the lock is not marked poisoned and the next apply works.
  auto failed =
      fx.run(fx.persist.call([](MailStore&) -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CalError::other("calendar store: boom"));
  EXPECT_FALSE(fx.shared->poisoned());
  ASSERT_EQ(*apply(account, account, {event("a")}, 0, false), 1u);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a"}));
}

TEST_F(ApplyUpsertsTest, APoisonedStoreIsRefusedWithItsOwnText) {
  // Another store user ended abnormally while it held the lock.
  EXPECT_THROW(fx.with([](MailStore&) -> int { throw std::runtime_error("elsewhere"); }),
               std::runtime_error);
  ASSERT_TRUE(fx.shared->poisoned());
  // Unlike the case above, the throw went through the fixture's direct access and left the lock
  // poisoned. Later calendar calls answer with a fixed error instead of touching the store.
  auto r = apply(account, account, {event("a")}, 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CalError::other("calendar store mutex poisoned"));
}

}  // namespace
}  // namespace orlin::calendar_sync
