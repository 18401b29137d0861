#include "calendar_sync/sync_task.h"

#include <gtest/gtest.h>

#include "calendar/test_support.h"
#include "calendar_sync/test_store.h"

namespace orlin::calendar_sync {
namespace {

using core::CalendarSyncState;
using core::engine_event::CalendarSyncStatus;
using namespace std::chrono_literals;

TEST(BackoffTest, DoublesFromTheBaseUpToTheMaximum) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {5, 16s}, {9, 256s}, {10, 300s}, {4'000'000'000u, 300s}};
  for (const auto& [failures, want] : table) {
    EXPECT_EQ(backoff_delay(1s, 300s, failures), want) << failures;
  }
  EXPECT_EQ(backoff_delay(0s, 300s, 3), 1ms);
  EXPECT_EQ(backoff_delay(1s, 0s, 40), std::chrono::seconds(std::int64_t{1} << 32));  // no cap
  EXPECT_EQ(backoff_delay(5s, 0s, 40), std::chrono::nanoseconds::max());  // beyond 64 bits
}

TEST(ErrorClassTest, NamesEveryKind) {
  using K = CalError::Kind;
  const std::vector<std::pair<K, std::string>> table = {{K::Auth, "auth"},
                                                        {K::Network, "network"},
                                                        {K::Parse, "parse"},
                                                        {K::NotFound, "not_found"},
                                                        {K::WriteNotAllowed, "write_not_allowed"},
                                                        {K::ProviderUnsupported, "unsupported"},
                                                        {K::Conflict, "conflict"},
                                                        {K::SyncCursorExpired, "cursor_expired"},
                                                        {K::Other, "other"}};
  for (const auto& [k, name] : table) EXPECT_EQ(error_class(k), name);
}

class SyncTaskTest : public ::testing::Test {
 protected:
  SyncTaskTest() {
    account.account_id = "cal";
    account.provider = "proton";
    account.config_json = R"({"ics_feed_url":"https://feed.example/x.ics","public_ics":true})";
    EXPECT_TRUE(fx.with([&](store::MailStore& s) { return s.upsert_calendar_account(account); }));
  }
  SyncTaskContext context() {
    return SyncTaskContext{fx.persist, events.sink, &clock, [this] { return http; }};
  }
  std::vector<CalendarSyncStatus> statuses() {
    std::vector<CalendarSyncStatus> out;
    for (auto& e : writer::take_queued(events.receiver)) {
      if (auto* s = std::get_if<CalendarSyncStatus>(&e)) out.push_back(*s);
    }
    return out;
  }
  std::int64_t wall() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock.wall_now().time_since_epoch())
        .count();
  }
  // One event tomorrow, inside the default window the loop reads.
  static std::string feed() {
    auto ics_time = [](std::int64_t ms) {
      auto t = utc_text(ms);
      std::erase_if(t, [](char c) { return c == '-' || c == ':'; });
      return t;
    };
    const auto start = now_ms() + 86'400'000;
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:f\r\nDTSTART:" + ics_time(start) +
           "\r\nDTEND:" + ics_time(start + 3'600'000) +
           "\r\nSUMMARY:F\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }

  ~SyncTaskTest() override {
    tasks.stop("cal");
    testing::settle(fx.ctx);
  }

  core::ManualClock clock;  // outlives the tasks' sleeps
  testsupport::StoreFixture fx;
  writer::EventChannel events = writer::channel(fx.ctx.get_executor());
  std::shared_ptr<calendar::testsupport::ScriptedHttp> http =
      std::make_shared<calendar::testsupport::ScriptedHttp>();
  store::CalendarAccountRecord account;
  CalendarSyncTasks tasks;
};

TEST_F(SyncTaskTest, BacksOffAfterFailuresAndResetsAfterASuccess) {
  // No answer queued: every pass fails with the scripted 599.
  tasks.spawn(fx.ctx.get_executor(), account, core::CalendarCredential{}, context());
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 5; ++i) {
    testing::settle(fx.ctx);
    auto got = statuses();
    ASSERT_EQ(got.size(), 3u) << i;
    EXPECT_EQ(got[0], (CalendarSyncStatus{"cal", CalendarSyncState::Syncing, {}, {}, {}}));
    EXPECT_EQ(got[1].state, CalendarSyncState::Error);
    EXPECT_EQ(got[1].next_retry_ms, std::nullopt);
    EXPECT_EQ(got[2].state, CalendarSyncState::Backoff);
    EXPECT_EQ(got[2].error_class, got[1].error_class);
    ASSERT_TRUE(got[2].next_retry_ms);
    const auto delay = *got[2].next_retry_ms - wall();
    delays.push_back(delay);
    clock.advance(std::chrono::milliseconds(delay));
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1'000, 2'000, 4'000, 8'000, 16'000}));

  http->answer(200, feed());
  testing::settle(fx.ctx);
  auto got = statuses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].state, CalendarSyncState::Ok);
  ASSERT_TRUE(got[1].last_ok_ms);
  EXPECT_EQ(*got[1].last_ok_ms, wall());
  EXPECT_EQ(*got[1].next_retry_ms, *got[1].last_ok_ms + 300'000);
  auto stored = fx.with([](store::MailStore& s) { return s.list_calendar_events("cal", {}, {}); });
  EXPECT_EQ(stored->size(), 1u);

  clock.advance(300s);
  testing::settle(fx.ctx);
  got = statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].last_ok_ms, got[2].last_ok_ms);   // the earlier success, still reported
  EXPECT_EQ(*got[2].next_retry_ms - wall(), 1'000);  // the count started again

  EXPECT_TRUE(tasks.stop("cal"));
  testing::settle(fx.ctx);
  EXPECT_FALSE(tasks.running("cal"));
  EXPECT_EQ(clock.pending_sleepers(), 0u);
}

TEST_F(SyncTaskTest, AReplacedTaskStartsWithFreshState) {
  tasks.spawn(fx.ctx.get_executor(), account, core::CalendarCredential{}, context());
  testing::settle(fx.ctx);
  clock.advance(1s);
  testing::settle(fx.ctx);
  (void)statuses();
  tasks.spawn(fx.ctx.get_executor(), account, core::CalendarCredential{}, context());
  testing::settle(fx.ctx);
  auto got = statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[2].next_retry_ms - wall(), 1'000);
  EXPECT_EQ(clock.pending_sleepers(), 1u);
}

TEST_F(SyncTaskTest, UpsertConfigurationFallsBackToTheStoredOne) {
  struct Case {
    std::string id;
    std::string sent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cal", "  {}  ", account.config_json},
      {"cal", "", account.config_json},
      {"new", "{}", "{}"},
      {"cal", "{ }", "{ }"},
      {"cal", R"({"calendar_url":"https://x/"})", R"({"calendar_url":"https://x/"})"},
  };
  for (const auto& c : cases) {
    auto got = fx.run(resolve_calendar_config(fx.persist, c.id, c.sent));
    ASSERT_TRUE(got) << c.sent;
    EXPECT_EQ(*got, c.want) << c.sent;
  }
}

}  // namespace
}  // namespace orlin::calendar_sync
