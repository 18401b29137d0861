#include "account/account_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account/account_task.h"
#include "account/release.h"
#include "account/send_later.h"
#include "account/snooze.h"
#include "account/sync_test_support.h"
#include "account/tasks_test_support.h"
#include "testing/async.h"
#include "testing/fake_mail_provider.h"
#include "testing/fake_mail_store.h"

namespace orlin::account {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using sync_testing::batch_of;
using sync_testing::header;
using sync_testing::imap_cursor;
using sync_testing::message;

// The account loop's pacing, watched through the times (on the manual clock) at which the
// provider is asked to sync.
class AccountLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_unique<testing::FakeMailStore>();
    writer_.emplace(std::make_shared<writer::GuardedStore>(std::move(store)),
                    core::BlockingPool(io_.get_executor()));
    queue_ = *OfflineOpQueue::open_in_memory(clock_);
    provider_ = std::make_shared<testing::FakeMailProvider>(core::AccountId{"a"}, &clock_);
  }
  void TearDown() override {
    if (!handles_.empty()) {
      (void)handles_.at("a").sender.try_send(AccountMsg{account_msg::Stop{}});
      testing::settle(io_);
    }
  }

  void start() {
    core::AccountSummary summary;
    summary.account_id = core::AccountId{"a"};
    auto done = testing::run_now(
        io_, spawn_account(
                 handles_, AccountTaskStart{provider_, summary, {}, false},
                 AccountTaskContext{*writer_, events_.sink, config_, activity_, queue_, &clock_}));
    ASSERT_TRUE(done && done->has_value());
  }

  // Seconds since the start at which a cycle began (a first sync call of a cycle), over
  // `total` seconds of manual time.
  std::vector<int> cycle_starts(int total) {
    std::vector<int> out;
    std::size_t syncs = provider_->calls("sync");
    for (int t = 1; t <= total; ++t) {
      clock_.advance(seconds(1));
      testing::settle(io_);
      const std::size_t now = provider_->calls("sync");
      if (now > syncs) out.push_back(t);
      syncs = now;
    }
    return out;
  }

  // Sync calls over `total` seconds of manual time in which every second brings a few host
  // requests, queued before the clock moves: when a cycle falls due a request is always
  // waiting beside it.
  std::size_t syncs_under_request_stream(int total) {
    const std::size_t before = provider_->calls("sync");
    std::uint64_t id = 0;
    for (int t = 0; t < total; ++t) {
      for (int i = 0; i < 3; ++i) {
        (void)handles_.at("a").sender.try_send(AccountMsg{account_msg::ListRules{++id}});
      }
      clock_.advance(seconds(1));
      testing::settle(io_);
    }
    EXPECT_EQ(provider_->calls("list_rules"), id) << "every request was served";
    return provider_->calls("sync") - before;
  }

  std::vector<std::string> events() {
    testing::settle(io_);
    std::vector<std::string> out;
    for (const auto& e : writer::take_queued(events_.receiver)) out.push_back(core::to_json(e));
    return out;
  }

  core::ManualClock clock_;
  asio::io_context io_;
  std::optional<writer::StoreWriter> writer_;
  OfflineOpQueuePtr queue_;
  AppActivity activity_ = AppActivity::active(clock_);
  DaemonConfig config_;
  writer::EventChannel events_ = writer::channel(io_.get_executor());
  std::shared_ptr<testing::FakeMailProvider> provider_;
  AccountHandles handles_;
};

TEST(LoopRng, SameAccountSameDrawsAndDrawsInTheUnitInterval) {
  LoopRng a("acct"), b("acct"), c("other");
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const double x = a.draw();
    EXPECT_EQ(x, b.draw());
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
    differs = differs || x != c.draw();
  }
  EXPECT_TRUE(differs);
}

TEST_F(AccountLoopTest, AProviderWithoutPushFallsBackToTimedPasses) {
  config_.push_enabled = true;
  start();
  auto starts = cycle_starts(600);
  ASSERT_GE(starts.size(), 5u);
  EXPECT_EQ(provider_->calls("wait_for_push"), 1u) << "unsupported ends push waiting for good";
  // Timed passes with the active cadence: 15 s growing by 1.5 up to 60 s, ±20 %.
  for (std::size_t i = 2; i < starts.size(); ++i) {
    const int gap = starts[i] - starts[i - 1];
    EXPECT_GE(gap, 11) << i;
    EXPECT_LE(gap, 73) << i;
  }
}

TEST_F(AccountLoopTest, InactiveAppNeverWaitsForPushAndUsesTheIdleCadence) {
  activity_.set_active(false);
  provider_->set_push_blocks(true);
  start();
  auto starts = cycle_starts(1200);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(provider_->calls("wait_for_push"), 0u);
  EXPECT_GE(starts[2] - starts[1], 48) << "60 s ±20 % (then growing)";
}

TEST_F(AccountLoopTest, QuietPushWaitsForceACycleOnTheSecond) {
  provider_->set_push_blocks(true);
  start();
  auto first = cycle_starts(30);
  ASSERT_FALSE(first.empty());
  // Now waiting for push: 120 s quiet, 120 s quiet, then a cycle.
  auto later = cycle_starts(250);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.front(), 240 - (30 - first.back())) << "two full quiet waits after the cycle";
  EXPECT_EQ(provider_->push_waits().front(), std::chrono::milliseconds(120000));
}

TEST_F(AccountLoopTest, AnUnfinishedPassRunsTheNextCycleBeforeAnyPushWait) {
  provider_->set_push_blocks(true);
  // Passes that leave a backfill behind, then passes that finish (a later pass gets its
  // own finished cursor back), whichever mailbox of the cycle takes them.
  std::vector<std::optional<std::uint32_t>> left = {600u, 400u, 200u};
  left.resize(8);
  for (const auto& l : left) {
    core::SyncBatch batch;
    batch.cursor = core::sync_cursor::Imap{"INBOX", 1, 801, std::nullopt, l};
    provider_->answer("sync", std::move(batch));
  }
  start();
  (void)cycle_starts(30);
  bool resumed_last = false;
  for (const auto& c : provider_->sync_cursors()) {
    const auto* imap = c ? std::get_if<core::sync_cursor::Imap>(&*c) : nullptr;
    resumed_last = resumed_last || (imap && imap->backfill_next_seq == 200u);
  }
  EXPECT_TRUE(resumed_last) << "the cycles after an unfinished pass did not come at once";
  EXPECT_EQ(provider_->push_waits().size(), 1u) << "push waiting starts once the passes are done";
}

// Passes that stop at a page cap (a listing that keeps handing further pages) keep what they
// read, but the next waits as after a failed cycle: the wait doubles from the backoff's base
// (spread by a quarter either way) instead of the unfinished pass running again at once.
// Once a pass reaches its end the usual cadence comes back.
TEST_F(AccountLoopTest, PassesStoppedAtAPageCapWaitTheBackoff) {
  config_.push_enabled = false;
  core::SyncBatch unfinished;
  unfinished.cursor = core::sync_cursor::Imap{"INBOX", 1, 801, std::nullopt, 600u};
  provider_->answer("sync", std::move(unfinished));
  provider_->cap_sync_pages(true);
  start();
  const auto capped = cycle_starts(70);
  // After the first cycle (the start-up stagger), 1, 2, 4, 8 and 16 s apart, each within a
  // quarter.
  ASSERT_GE(capped.size(), 6u);
  ASSERT_LE(capped.size(), 7u);
  for (std::size_t i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const double base = static_cast<double>(1 << (i - 1));
    const int gap = capped[i] - capped[i - 1];
    EXPECT_GE(gap, static_cast<int>(0.75 * base));
    EXPECT_LE(gap, static_cast<int>(1.25 * base) + 1);
  }
  provider_->cap_sync_pages(false);
  // A pass that reaches its end, with news: the active cadence's first step follows.
  provider_->answer("sync", batch_of(imap_cursor("INBOX", 801), {header("fresh")}));
  const auto after = cycle_starts(150);
  ASSERT_GE(after.size(), 2u);
  EXPECT_GE(after[1] - after[0], 11);
  EXPECT_LE(after[1] - after[0], 19);
}

// A pass stopped at a page cap keeps the backoff's pacing but leaves the account healthy: a
// scheduled send that falls due while the listing still hands further pages goes out with
// the next cycle instead of waiting until some pass reaches the listing's end.
TEST_F(AccountLoopTest, AScheduledSendDueAfterACappedPassGoesOutOnTheNextCycle) {
  config_.push_enabled = false;
  provider_->cap_sync_pages(true);
  start();
  std::size_t syncs = 0;
  for (int t = 0; t < 120 && syncs == 0; ++t) {
    clock_.advance(seconds(1));
    testing::settle(io_);
    syncs = provider_->calls("sync");
  }
  ASSERT_GT(syncs, 0u) << "the first cycle never ran";

  SendLaterRequest r;
  r.draft_id = "d1";
  r.rfc822 = tasks_testing::message_text("later");
  r.intent = tasks_testing::token_for(r.rfc822);
  r.send_at_ms = schedule_now_ms(clock_);
  r.confirm_expires_ms = r.send_at_ms + 3'600'000;
  ASSERT_TRUE(enqueue_send_later(*queue_, "a", r));
  auto sent = [&] {
    for (const auto& task : provider_->tasks()) {
      const auto* send = std::get_if<core::mail_task::SendDraft>(&task);
      if (send && send->draft_id == "d1") return true;
    }
    return false;
  };
  // The next capped pass comes after the backoff's first step (1 s, within a quarter).
  const auto next = cycle_starts(2);
  ASSERT_EQ(next.size(), 1u) << "the pacing of capped passes changed";
  EXPECT_TRUE(sent()) << "the due send was held back";
  auto rows = scheduled_sends(*queue_, "a");
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) EXPECT_NE(row.state, core::ScheduledSendState::Scheduled);
}

TEST_F(AccountLoopTest, ChosenSyncFrequencyPacesCycles) {
  config_.push_enabled = false;
  ASSERT_TRUE(activity_.set_sync_base_secs(900));
  start();
  auto starts = cycle_starts(3000);
  ASSERT_GE(starts.size(), 3u);
  for (std::size_t i = 2; i < starts.size(); ++i) {
    const int gap = starts[i] - starts[i - 1];
    EXPECT_GE(gap, 719) << i;  // 0.8 × 900
    EXPECT_LE(gap, 1081) << i;
  }
}

TEST_F(AccountLoopTest, ASnoozeDueBetweenCyclesIsReleasedAtItsTime) {
  config_.push_enabled = false;
  ASSERT_TRUE(activity_.set_sync_base_secs(900));
  const std::int64_t due = schedule_now_ms(clock_) + 60'000;
  ASSERT_TRUE(arm_resurface(queue_->lock().store(), "a", "m1", due));
  start();
  auto starts = cycle_starts(59);  // the first cycle only; the next is many minutes away
  ASSERT_EQ(starts.size(), 1u);
  const std::size_t syncs = provider_->calls("sync");
  EXPECT_EQ(list_snoozed(*queue_, "a").value().size(), 1u) << "released early";
  EXPECT_EQ(earliest_schedule_ms(*queue_, "a", true), due);
  clock_.advance(seconds(2));
  testing::settle(io_);
  EXPECT_TRUE(list_snoozed(*queue_, "a").value().empty());
  EXPECT_EQ(provider_->calls("sync"), syncs) << "a lone release runs no sync cycle";
  EXPECT_EQ(earliest_schedule_ms(*queue_, "a", true), std::nullopt);
}

TEST_F(AccountLoopTest, APushWaitEndsInTimeForADueSnooze) {
  config_.push_enabled = true;
  provider_->set_push_blocks(true);
  const std::int64_t due = schedule_now_ms(clock_) + 60'000;
  ASSERT_TRUE(arm_resurface(queue_->lock().store(), "a", "m1", due));
  start();
  auto starts = cycle_starts(59);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_GE(provider_->calls("wait_for_push"), 1u) << "the loop waits for push";
  const std::size_t syncs = provider_->calls("sync");
  EXPECT_EQ(list_snoozed(*queue_, "a").value().size(), 1u) << "released early";
  clock_.advance(seconds(2));
  testing::settle(io_);
  EXPECT_TRUE(list_snoozed(*queue_, "a").value().empty());
  EXPECT_EQ(provider_->calls("sync"), syncs) << "the cut-short wait forced no cycle";
}

TEST_F(AccountLoopTest, FailedBodyFetchesAreRetriedOnTheBackoffAndTheAccountIsNotIdleMeanwhile) {
  provider_->set_push_blocks(true);
  provider_->answer("sync", batch_of(imap_cursor("INBOX", 5), {header("t1", {core::FolderRole::Kind::Inbox})}));
  provider_->fail_always("fetch_thread_messages",
                         testing::FakeError{core::ProviderError::Kind::Network, "connection cut"});
  start();
  auto idle = [](const std::vector<std::string>& got) {
    return std::count_if(got.begin(), got.end(), [](const std::string& e) {
      return e.find(R"("state":{"state":"idle"})") != std::string::npos;
    });
  };
  (void)cycle_starts(40);
  // The first fetch and retries after about 1, 2, 4 and 8 s, all inside push waits that
  // would otherwise only end after two quiet waits (240 s).
  EXPECT_GE(provider_->calls("fetch_thread_messages"), 4u);
  EXPECT_GE(provider_->calls("wait_for_push"), 2u) << "the loop waits for push between retries";
  const auto first = events();
  EXPECT_EQ(idle(first), 0) << "idle announced while the thread's bodies are missing";
  // The failed fetch is said to the host, not only written to standard error.
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const std::string& e) {
    return e.find(R"("state":"error")") != std::string::npos &&
           e.find("connection cut") != std::string::npos;
  }));

  provider_->fail_always("fetch_thread_messages", std::nullopt);
  provider_->answer("fetch_thread_messages", std::vector<core::Message>{message("m1", "t1")});
  (void)cycle_starts(120);
  const std::size_t fetched = provider_->calls("fetch_thread_messages");
  EXPECT_GE(idle(events()), 1) << "the bodies came, the account is idle";
  // Nothing is owed any more: no further retries.
  (void)cycle_starts(200);
  EXPECT_EQ(provider_->calls("fetch_thread_messages"), fetched);
}

TEST_F(AccountLoopTest, DueCyclesRunUnderASteadyStreamOfRequests) {
  config_.push_enabled = false;
  start();
  (void)cycle_starts(30);
  // Timed cycles every 15 s growing to 60 s (±20 %): at least five in five minutes.
  EXPECT_GE(syncs_under_request_stream(300), 5u);
}

TEST_F(AccountLoopTest, PushWaitsCutShortByRequestsStillLeadToCycles) {
  provider_->set_push_blocks(true);
  start();
  (void)cycle_starts(30);
  ASSERT_GE(provider_->calls("wait_for_push"), 1u);
  // Every request ends a push wait early; quiet waits still count toward the cycle they
  // force, so the mailbox is still synced.
  EXPECT_GE(syncs_under_request_stream(300), 5u);
}

TEST_F(AccountLoopTest, WakeRunsACycleAtOnce) {
  config_.push_enabled = false;
  start();
  (void)cycle_starts(30);
  const std::size_t before = provider_->calls("sync");
  ASSERT_TRUE(handles_.at("a").sender.try_send(AccountMsg{account_msg::Wake{}}));
  testing::settle(io_);
  EXPECT_GT(provider_->calls("sync"), before);
}

TEST_F(AccountLoopTest, FailedCyclesBackOffAndReportOffline) {
  config_.push_enabled = false;
  provider_->fail_always("sync", testing::FakeError{core::ProviderError::Kind::Network, "down"});
  start();
  auto starts = cycle_starts(400);
  ASSERT_GE(starts.size(), 5u);
  // Jittered doubling: the gaps grow, and none exceeds the 300 s maximum.
  std::vector<int> gaps;
  for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  ASSERT_GE(gaps.size(), 5u);
  EXPECT_GE(gaps[4], 2 * gaps[0]);
  for (int gap : gaps) EXPECT_LE(gap, 300);
  auto got = events();
  EXPECT_GE(std::count(got.begin(), got.end(),
                       R"({"event":"sync_status","account_id":"a","state":{"state":"offline"}})"),
            3);
}

TEST_F(AccountLoopTest, AuthenticationFailuresBackOffWithoutJitterAndAskForSignInOnce) {
  config_.push_enabled = false;
  provider_->fail_always("sync", testing::FakeError{core::ProviderError::Kind::Auth, "bad token"});
  start();
  auto starts = cycle_starts(200);
  ASSERT_GE(starts.size(), 5u);
  // After the first failed cycle: 1, 2, 4, 8, 16, ... s by the authentication streak.
  for (std::size_t i = 0; i + 1 < starts.size() && i < 6; ++i) {
    EXPECT_EQ(starts[i + 1] - starts[i], 1 << i) << i;
  }
  auto got = events();
  EXPECT_EQ(std::count_if(
                got.begin(), got.end(),
                [](const std::string& e) { return e.find("auth_required") != std::string::npos; }),
            1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& e) {
                            return e.find(R"("state":"offline")") != std::string::npos;
                          }),
            0)
      << "an authentication failure is not reported as offline";
}

}  // namespace
}  // namespace orlin::account
