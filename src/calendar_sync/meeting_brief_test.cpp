/*
 * Checks how a meeting brief is put together from one stored event and a series of mail searches.
 * Most cases run build_meeting_brief on a fake store that gives prepared answers and logs its
 * calls, so they can compare both the brief and the exact order of reads. run_brief drives the
 * coroutine to its end and flattens the nested results into one. The last case calls
 * build_meeting_brief_locked on a fixture's MailStore instead, because query syntax only matters
 * where a search text is really parsed.
 */
#include "calendar_sync/meeting_brief.h"

#include <gtest/gtest.h>

#include <map>

#include "calendar_sync/test_store.h"

namespace orlin::calendar_sync {
namespace {

using store::BriefThreadHit;
using store::CalendarEventRecord;

// Subject and snippet follow from the id, so tests can spell out expected values: hit("t7", 7000)
// has the subject "subject t7".
BriefThreadHit hit(std::string id, std::int64_t at_ms) {
  return BriefThreadHit{id, "mail", "subject " + id, "snippet " + id, at_ms};
}

// Only the attendees vary. The ids match the "cal" and "m1" the tests ask for, and the meeting
// lasts 3'600'000 ms, one hour.
CalendarEventRecord meeting(std::string attendees_json) {
  CalendarEventRecord r;
  r.event_id = "m1";
  r.account_id = "cal";
  r.subject = "Planning";
  r.start_ms = 1'893'834'000'000;
  r.end_ms = 1'893'837'600'000;
  r.attendees_json = std::move(attendees_json);
  return r;
}

// Answers from what the test set; records every call.
struct FakeBriefStore final : BriefStore {
  boost::asio::awaitable<Result<std::optional<CalendarEventRecord>, std::string>> event(
      std::string account_id, std::string event_id) override {
    // The ids are logged but do not select the answer, so a test that cares about them must check
    // `calls`.
    calls.push_back("event " + account_id + "/" + event_id);
    co_return event_answer;
  }
  boost::asio::awaitable<Result<std::vector<BriefThreadHit>, std::string>> search(
      std::string text, std::uint32_t limit) override {
    calls.push_back("search " + text + " " + std::to_string(limit));
    // A prepared failure wins over prepared hits for the same text.
    if (auto it = failures.find(text); it != failures.end()) co_return fail(it->second);
    // An unknown text yields an empty list, which is a search that succeeded without hits. The
    // limit is only logged, so tests must not prepare more hits than it allows.
    co_return hits[text];
  }

  // By default the read succeeds and finds no event, which the brief must tell apart from a read
  // that failed.
  Result<std::optional<CalendarEventRecord>, std::string> event_answer = std::nullopt;
  std::map<std::string, std::vector<BriefThreadHit>> hits;
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;
};

Result<core::MeetingBriefWire, std::string> run_brief(FakeBriefStore& store,
                                                      std::optional<std::string> account,
                                                      std::optional<std::string> event,
                                                      std::optional<std::string> query) {
  boost::asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), build_meeting_brief(store, std::move(account),
                                                                std::move(event), std::move(query)));
  auto out = testing::drive(ctx, h);
  // Two layers are peeled off here: the drive that may not finish and the task that may end badly.
  // What remains is the brief's own result, whose error text the tests compare.
  if (!out || !*out) return fail(std::string("the brief did not finish"));
  return std::move(**out);
}

TEST(MeetingBriefTest, WithoutBothIdsOnlyTheNoteIsAnswered) {
  FakeBriefStore store;
  // One id without the other counts as neither. The answer is a success that carries just the
  // note, and even the query "budget" is not searched.
  auto brief = run_brief(store, std::nullopt, "m1", "budget");
  ASSERT_TRUE(brief) << brief.error();
  core::MeetingBriefWire expected;
  expected.note = "event_id + account_id required for a full meeting brief";
  EXPECT_EQ(*brief, expected);
  EXPECT_TRUE(store.calls.empty());
}

TEST(MeetingBriefTest, EachAttendeeGetsTheirMailHistoryAndThreeRelatedThreads) {
  FakeBriefStore store;
  store.event_answer = meeting(
      R"([{"email":"ann@x.test","name":"Ann"},{"email":"bo@x.test"},{"email":"cy@x.test"}])");
  // The store gives at most the limit: five of Ann's seven threads, newest first.
  store.hits["ann@x.test"] = {hit("t7", 7000), hit("t6", 6000), hit("t5", 5000),
                              hit("t4", 4000), hit("t3", 3000)};
  store.hits["cy@x.test"] = {hit("t7", 7000)};
  // A single space is not an empty query: it is searched untrimmed, hence the three spaces in the
  // last logged call.
  store.hits[" "] = {hit("q1", 100), hit("q2", 50)};
  auto brief = run_brief(store, "cal", "m1", " ");
  ASSERT_TRUE(brief) << brief.error();

  // The event comes first because it names the attendees; they follow in stored order, and the
  // query comes last.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"event cal/m1", "search ann@x.test 5",
                                                   "search bo@x.test 5", "search cy@x.test 5",
                                                   "search   5"}));
  ASSERT_EQ(brief->attendees.size(), 3u);
  // The count is the number of hits returned, so it stops at the limit of 5. Subject and time come
  // from the first, newest hit: 7000 ms is seven seconds after the epoch.
  EXPECT_EQ(brief->attendees[0],
            (core::MeetingBriefAttendeeWire{"ann@x.test", "Ann", 5, "subject t7",
                                            "1970-01-01T00:00:07Z"}));
  // An attendee without hits stays in the list with count 0 and no last subject or time.
  EXPECT_EQ(brief->attendees[1],
            (core::MeetingBriefAttendeeWire{"bo@x.test", std::nullopt, 0, std::nullopt,
                                            std::nullopt}));
  EXPECT_EQ(brief->attendees[2].recent_thread_count, 1u);
  std::vector<std::string> related;
  for (const auto& t : brief->related_threads) related.push_back(t.thread_id);
  // Not deduplicated: a thread two attendees share is listed for each.
  EXPECT_EQ(related, (std::vector<std::string>{"t7", "t6", "t5", "t7", "q1", "q2"}));
  EXPECT_EQ(brief->related_threads[0],
            (core::MeetingBriefThreadWire{"t7", "subject t7", "snippet t7", "mail"}));
  ASSERT_TRUE(brief->event);
  EXPECT_EQ(brief->event->event_id, "m1");
  EXPECT_EQ(brief->event->subject, "Planning");
  EXPECT_EQ(brief->note, "Local calendar event + FTS attendee mail history");

  // Without attendees and with an empty query nothing is searched.
  FakeBriefStore alone;
  alone.event_answer = meeting("[]");
  brief = run_brief(alone, "cal", "m1", "");
  ASSERT_TRUE(brief) << brief.error();
  EXPECT_EQ(alone.calls, (std::vector<std::string>{"event cal/m1"}));
  EXPECT_TRUE(brief->attendees.empty() && brief->related_threads.empty());
  EXPECT_TRUE(brief->event);
}

TEST(MeetingBriefTest, FailuresEndTheBriefWithTheirText) {
  struct Case {
    const char* name;
    Result<std::optional<CalendarEventRecord>, std::string> event;
    std::map<std::string, std::string> failures;
    std::string error;
  };
  // The cases follow the order of the steps: read the event, decode its attendees, search each
  // attendee, search the query. The steps before the failing one succeed, so the text shows which
  // step ended the brief.
  const std::vector<Case> cases = {
      {"the event cannot be read", fail(std::string("sqlite error: busy")), {},
       "meeting_brief: reading event m1: sqlite error: busy"},
      {"the event is not stored", std::nullopt, {},
       "meeting_brief: event m1 not found in local calendar account cal"},
      {"stored attendees unreadable", meeting("{"), {},
       "calendar event m1: stored attendees are unreadable (fail-closed): "},
      {"an attendee's search fails", meeting(R"([{"email":"ann@x.test"}])"),
       {{"ann@x.test", "sqlite error: fts"}},
       "meeting_brief: mail history for ann@x.test: sqlite error: fts"},
      {"the query's search fails", meeting("[]"), {{"budget", "sqlite error: fts"}},
       "meeting_brief: related-thread search: sqlite error: fts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBriefStore store;
    store.event_answer = c.event;
    store.failures = c.failures;
    auto brief = run_brief(store, "cal", "m1", "budget");
    ASSERT_FALSE(brief);
    // A prefix is compared because the text for unreadable attendees goes on with further detail
    // after the colon.
    EXPECT_TRUE(brief.error().starts_with(c.error)) << brief.error();
  }
}

TEST(MeetingBriefTest, AServerSuppliedAddressNeverBecomesQuerySyntax) {
  testsupport::StoreFixture fx;
  store::CalendarAccountRecord account{"cal", "caldav", false, "{}", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(fx.with([&](store::MailStore& s) { return s.upsert_calendar_account(account); }));
  // Once decoded, the first address closes a quote and adds search operators, and the second opens
  // a quote that never ends.
  auto row = meeting(R"([{"email":"x\" OR NEAR(a b) *"},{"email":"\"unbalanced"}])");
  ASSERT_TRUE(fx.with([&](store::MailStore& s) { return s.upsert_calendar_event(row); }));
  auto brief = fx.with([](store::MailStore& s) {
    return build_meeting_brief_locked(s, std::string("cal"), std::string("m1"),
                                      std::string("AND OR ( \""));
  });
  // This is the central check: a query that failed to parse would surface as a failed brief. The
  // test stores no mail, so the zero counts below are what plain text searches give.
  ASSERT_TRUE(brief) << brief.error();
  ASSERT_EQ(brief->attendees.size(), 2u);
  EXPECT_EQ(brief->attendees[0].recent_thread_count, 0u);
  EXPECT_TRUE(brief->related_threads.empty());
  EXPECT_EQ(brief->note, "Local calendar event + FTS attendee mail history");
}

}  // namespace
}  // namespace orlin::calendar_sync
