/*
 * Checks which journal an operation sees as current, and that the scope passes results, errors and
 * cancellation through. Operations call look at chosen points, which appends the current journal's
 * name to a Sightings list, and each test compares that list with the expected order. Time comes
 * from a manual clock, so the tests first settle the context until every task is waiting, then
 * advance the clock and settle again. Journal contents play no part here.
 */
#include "sending/send_journal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "testing/async.h"

namespace orlin::sending {
namespace {

namespace asio = boost::asio;
using core::ProviderError;
using namespace std::chrono_literals;

using OpResult = Result<void, ProviderError>;

// A journal that only has an identity: these tests are about which journal is current.
class NamedJournal final : public SendJournal {
 public:
  explicit NamedJournal(std::string name) : name(std::move(name)) {}
  std::string name;

  // This and the overrides below only satisfy the interface: they answer none, success or an empty
  // list at once and keep nothing.
  asio::awaitable<JournalResult<std::optional<SendRecordState>>> lookup(std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<JournalResult<std::optional<SendRecordState>>> record_intent(
      std::string, std::optional<std::string>) override {
    co_return std::nullopt;
  }
  asio::awaitable<JournalResult<void>> release(std::string) override {
    co_return JournalResult<void>();
  }
  asio::awaitable<JournalResult<void>> accepted(std::string, std::string) override {
    co_return JournalResult<void>();
  }
  asio::awaitable<JournalResult<void>> filed(std::string, std::optional<std::string>) override {
    co_return JournalResult<void>();
  }
  asio::awaitable<JournalResult<void>> filing_failed(std::string) override {
    co_return JournalResult<void>();
  }
  asio::awaitable<JournalResult<void>> draft_purged(std::string) override {
    co_return JournalResult<void>();
  }
  asio::awaitable<JournalResult<std::vector<PendingSend>>> pending() override {
    co_return std::vector<PendingSend>{};
  }
};

std::string name_of(const SendJournalPtr& j) {
  if (!j) return "<none>";
  // The downcast is valid because every journal these tests install is a NamedJournal; another
  // implementation would make it undefined.
  return static_cast<NamedJournal&>(*j).name;
}

// Records what the current journal was at each point an operation looked.
struct Sightings {
  std::vector<std::string> seen;
};

// Appends to the caller's list by reference, so the list has to outlive the task that awaits this.
asio::awaitable<void> look(Sightings& s) {
  s.seen.push_back(name_of(co_await current_send_journal()));
}

asio::awaitable<void> nested_look(Sightings& s) {
  co_await look(s);  // an awaitable awaited by the operation shares its scope
}

// The clock moves only when a test advances it, and the two journals differ only in name.
class SendJournalScopeTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  core::ManualClock clock;
  SendJournalPtr a = std::make_shared<NamedJournal>("a");
  SendJournalPtr b = std::make_shared<NamedJournal>("b");
};

TEST_F(SendJournalScopeTest, OperationSeesItsJournalWhereverItResumes) {
  Sightings s;
  // The coroutine reaches its captures through this closure, so the closure stays a local of the
  // test until the task is done.
  auto op = [&]() -> asio::awaitable<OpResult> {
    co_await look(s);
    co_await nested_look(s);
    // Resumed by a timer through the runtime's timeout, which runs branches of its own.
    auto slept = co_await core::with_timeout(clock, 10s, [&]() -> asio::awaitable<void> {
      co_await clock.sleep_for(1s);
      co_await look(s);
    }());
    EXPECT_TRUE(slept.has_value());
    co_await look(s);
    co_return OpResult();
  };
  auto outer = [&]() -> asio::awaitable<OpResult> {
    co_await look(s);  // before the scope
    auto r = co_await with_send_journal(a, op());
    co_await look(s);  // after it
    co_return r;
  };
  auto task = core::spawn(ctx.get_executor(), outer());
  testing::settle(ctx);
  // One second wakes the sleeper and stays well below the ten-second limit, so the timeout does
  // not fire.
  clock.advance(1s);
  auto done = testing::settle(ctx, task);
  ASSERT_TRUE(done.has_value());
  // Three layers are unwrapped: the task has finished, it ended without a task error, and the
  // operation itself succeeded.
  ASSERT_TRUE(done->has_value());
  EXPECT_TRUE((*done)->has_value());
  // In order: before the scope, directly, through a nested awaitable, after the timer, after the
  // timeout, and after the scope.
  EXPECT_EQ(s.seen, (std::vector<std::string>{"<none>", "a", "a", "a", "a", "<none>"}));
}

// Three tasks share one context and one clock, so their steps interleave on a single thread. A
// journal kept per thread instead of per task would show up in the wrong list.
TEST_F(SendJournalScopeTest, ConcurrentTasksEachSeeTheirOwn) {
  Sightings sa, sb, outside, child;
  auto op = [&](Sightings& s) -> asio::awaitable<OpResult> {
    co_await look(s);
    co_await clock.sleep_for(1s);  // both tasks suspended at once, resumed interleaved
    co_await look(s);
    co_return OpResult();
  };
  auto spawning_op = [&]() -> asio::awaitable<OpResult> {
    // A task spawned from inside the scope is another task: it sees none.
    auto handle = core::spawn(co_await asio::this_coro::executor, look(child));
    auto joined = co_await handle.join();
    EXPECT_TRUE(joined.has_value());
    co_return co_await op(sb);
  };
  auto t1 = core::spawn(ctx.get_executor(), with_send_journal(a, op(sa)));
  auto t2 = core::spawn(ctx.get_executor(), with_send_journal(b, spawning_op()));
  // Runs beside the scoped tasks without a journal, to catch one leaking out of them.
  auto unscoped = [&]() -> asio::awaitable<OpResult> {
    co_await look(outside);
    co_await clock.sleep_for(1s);
    co_await look(outside);
    co_return OpResult();
  };
  auto t3 = core::spawn(ctx.get_executor(), unscoped());
  testing::settle(ctx);
  clock.advance(1s);
  testing::settle(ctx);
  // Nothing drives the context any more, so each task must already have finished.
  for (auto* t : {&t1, &t2, &t3}) {
    auto done = t->try_join();
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->has_value());
  }
  EXPECT_EQ(sa.seen, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(sb.seen, (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(outside.seen, (std::vector<std::string>{"<none>", "<none>"}));
  EXPECT_EQ(child.seen, (std::vector<std::string>{"<none>"}));
}

TEST_F(SendJournalScopeTest, InnerScopeReplacesOuterForItsDurationOnly) {
  Sightings s;
  auto inner = [&]() -> asio::awaitable<OpResult> {
    co_await look(s);
    co_return OpResult();
  };
  auto outer = [&]() -> asio::awaitable<OpResult> {
    co_await look(s);
    // Only the inner operation runs under b; the outer coroutine keeps its own executor and finds
    // a again after the await.
    auto r = co_await with_send_journal(b, inner());
    co_await look(s);
    co_return r;
  };
  auto done = testing::run_now(ctx, with_send_journal(a, outer()));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(s.seen, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(SendJournalScopeTest, ErrorOfTheOperationIsAnsweredUnchanged) {
  auto op = []() -> asio::awaitable<OpResult> {
    co_return fail(ProviderError::network("[send-uncertain] lost reply"));
  };
  auto done = testing::run_now(ctx, with_send_journal(a, op()));
  ASSERT_TRUE(done.has_value() && done->has_value());
  // Refers into done, which has to stay alive while the result is read.
  const OpResult& r = **done;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Network);
  EXPECT_EQ(r.error().detail(), "[send-uncertain] lost reply");
}

TEST_F(SendJournalScopeTest, AbortingTheCallerCancelsTheOperation) {
  bool resumed = false;
  bool unwound = false;
  auto op = [&]() -> asio::awaitable<OpResult> {
    struct Guard {
      bool* flag;
      // Runs when the operation's frame is left in either way; the resumed flag tells normal
      // completion from cancellation.
      ~Guard() { *flag = true; }
    } guard{&unwound};
    co_await clock.sleep_for(1h);
    resumed = true;
    co_return OpResult();
  };
  auto task = core::spawn(ctx.get_executor(), with_send_journal(a, op()));
  testing::settle(ctx);
  // Proves that the operation is suspended in its sleep, so the abort hits a running operation and
  // not one that has yet to start.
  EXPECT_EQ(clock.pending_sleepers(), 1u);
  task.abort();
  auto done = testing::settle(ctx, task);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error().kind, core::TaskErrorKind::Cancelled);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(resumed);
  // The clock was never advanced, so the sleeper can only have gone through the cancellation.
  EXPECT_EQ(clock.pending_sleepers(), 0u);
}

}  // namespace
}  // namespace orlin::sending
