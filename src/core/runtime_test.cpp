/*
 * Checks channels, select, timeouts, task handles, blocking work, clocks, random numbers and the
 * runtime by spawning small coroutines and looking at how they end. Tests on the RuntimeTest
 * fixture queue work on one io_context, let it run with settle() or run(), move time with
 * ManualClock::advance(), then read the result with try_join(). The coroutines report through
 * objects the test owns, such as Probe, a log vector or a Tally, so those objects must outlive the
 * coroutine frames. Tests that need real parallelism build a Runtime in an inner block and check
 * the counters after it has been destroyed.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace orlin::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How a coroutine frame ended: whether it got past its wait, and whether it was destroyed.
struct Probe {
  bool resumed = false;
  bool destroyed = false;
};

// Declared as the first local of a coroutine, so its destructor runs when the frame goes away,
// whether the body finished or was cancelled at its wait. Only `resumed` tells those two apart.
// The Probe must outlive the frame.
struct ProbeGuard {
  Probe* probe;
  ~ProbeGuard() { probe->destroyed = true; }
};

// Replaces the panic reporter for one test and records what it is given.
struct CapturedPanics {
  // The reporter holds a pointer to this object, so it must not outlive it. The lock allows panics
  // to be reported from more than one thread.
  CapturedPanics() {
    set_panic_reporter([this](std::string_view m) {
      std::lock_guard lock(mutex);
      messages.emplace_back(m);
    });
  }
  // An empty reporter uninstalls the lambda, which would otherwise point at a dead object. The log
  // check at the end of the panic test also depends on no reporter being left behind.
  ~CapturedPanics() { set_panic_reporter({}); }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// One io_context run by the test thread only: handlers run when the test calls settle(), in
// the order they were queued.
class RuntimeTest : public ::testing::Test {
 protected:
  asio::any_io_executor ex() { return context_.get_executor(); }
  // poll() runs whatever is ready, including handlers queued by other handlers, and returns
  // without waiting for timers or other threads. A context that runs out of work is marked
  // stopped, and without restart() the next poll() would return at once and run nothing.
  void settle() {
    context_.restart();
    context_.poll();
  }

  ManualClock clock_;  // outlives the context, whose destruction ends any sleeper left
  asio::io_context context_;
};

// ---------------------------------------------------------------------------------------
// Coroutines the tests spawn. Parameters by value or pointing at the test's own objects.

asio::awaitable<std::vector<int>> drain(Receiver<int> rx) {
  // The receiver lives in the coroutine frame, so it stays alive for as long as the loop does. The
  // loop stops at the first empty result, which marks the end of the channel.
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

// Holding the sender by value keeps the channel open from the sending side while this send waits.
asio::awaitable<Result<void, SendError<int>>> send_one(Sender<int> tx, int value) {
  co_return co_await tx.send(value);
}

// Stops at the first failed send, leaving the remaining values unsent. A caller sees the task
// still unfinished while some value is waiting for room.
asio::awaitable<void> send_all(Sender<int> tx, std::vector<int> values) {
  for (int v : values) {
    if (!co_await tx.send(v)) co_return;
  }
}

// The guard comes before the wait so that a cancelled sleep is still recorded as destroyed, while
// `resumed` stays false.
asio::awaitable<int> sleep_then(Clock* clock, Clock::Duration d, int value, Probe* probe) {
  ProbeGuard guard{probe};
  co_await clock->sleep_for(d);
  probe->resumed = true;
  co_return value;
}

// Gives -1 when the channel ends without a value, so tests using it send other numbers.
asio::awaitable<int> recv_then(Receiver<int>* rx, Probe* probe) {
  ProbeGuard guard{probe};
  auto v = co_await rx->recv();
  probe->resumed = true;
  co_return v.value_or(-1);
}

// The result is the index of the winning branch: 0 for the receive, 1 for the ten-second sleep.
asio::awaitable<int> select_then(Receiver<int>* rx, Clock* clock, Probe* probe) {
  ProbeGuard guard{probe};
  auto got = co_await select(*rx, clock->sleep_for(10s));
  probe->resumed = true;
  co_return static_cast<int>(got.index());
}

// Nests two frames, each with its own probe. The inner sleep of 20s outlasts the 10s limit, so an
// abort finds both the work and the limit still pending. A timeout would give -1.
asio::awaitable<int> timeout_then(Clock* clock, Probe* probe, Probe* inner) {
  ProbeGuard guard{probe};
  auto got = co_await with_timeout(*clock, 10s, sleep_then(clock, 20s, 1, inner));
  probe->resumed = true;
  co_return got.value_or(-1);
}

// Has no wait, so it finishes the first time the context runs it.
asio::awaitable<int> value_now(int v) { co_return v; }

// `got` is written only when the receive wins. If the timer wins it stays empty, and a value sent
// meanwhile has to be found in the channel.
asio::awaitable<std::size_t> select_value_or_tick(Receiver<int>* rx, Clock* clock,
                                                  std::optional<int>* got) {
  auto r = co_await select(*rx, clock->sleep_for(1s));
  if (r.index() == 0) *got = std::get<0>(r);
  co_return r.index();
}

// The bug the panic path exists for: an exception nobody expected.
asio::awaitable<int> unchecked_optional() {
  // value() on an empty optional throws std::bad_optional_access; the tests compare against its
  // message text.
  std::optional<int> missing;
  co_return missing.value();
}

// The co_return is what makes this function a coroutine. Without it the throw would happen in the
// plain call, before there was an awaitable to pass to select.
asio::awaitable<void> unchecked_optional_void() {
  std::optional<int> missing;
  (void)missing.value();
  co_return;
}

// The caller keeps the channel open and empty, so the receive just waits and the throwing branch
// decides the select. The index is therefore not returned in that test.
asio::awaitable<int> select_with_panicking_branch(Receiver<int>* rx) {
  auto got = co_await select(*rx, unchecked_optional_void());
  co_return static_cast<int>(got.index());
}

asio::awaitable<int> blocking_job_panics(BlockingPool pool) {
  // This throws on a pool thread, so the exception has to travel back to the awaiting coroutine
  // before it can count as that task's panic.
  auto job = [] { return std::optional<int>().value(); };
  co_return co_await run_blocking(pool, job);
}

// ---------------------------------------------------------------------------------------
// Channels.

TEST_F(RuntimeTest, ChannelEndsOnlyAfterTheLastSenderIsGoneAndTheBufferIsDrained) {
  auto ch = make_channel<int>(ex(), 8);
  // The optionals let the test destroy each sender at a chosen moment with reset().
  std::optional<Sender<int>> first(std::move(ch.sender));
  std::optional<Sender<int>> second(*first);
  auto receiving = spawn(ex(), drain(std::move(ch.receiver)));

  ASSERT_TRUE(first->try_send(1));
  ASSERT_TRUE(second->try_send(2));
  first.reset();
  settle();
  EXPECT_FALSE(receiving.try_join()) << "a copy of the sender is still alive";

  ASSERT_TRUE(second->try_send(3));
  second.reset();
  settle();
  // try_join() gives a nested result. The outer level is empty while the task runs, the next holds
  // either a value or a task error, and a second dereference reaches the value.
  auto got = receiving.try_join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<int>{1, 2, 3}));

  // Values sent before the senders left are still handed out, then the end.
  auto later = make_channel<std::string>(ex(), 4);
  // The block below moves the only sender into a local that dies at the closing brace, so the
  // channel closes with "a" still in its buffer.
  ASSERT_TRUE(later.sender.try_send("a"));
  { Sender<std::string> last = std::move(later.sender); }
  auto a = later.receiver.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  auto end = later.receiver.try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::Closed);
}

TEST_F(RuntimeTest, DroppingTheReceiverFailsEverySendAndGivesTheValueBack) {
  auto ch = make_channel<int>(ex(), 1);
  // This fills the single slot, so the sends of 2 and 3 below must both wait.
  ASSERT_TRUE(ch.sender.try_send(1));
  auto second = spawn(ex(), send_one(ch.sender, 2));
  auto third = spawn(ex(), send_one(ch.sender, 3));
  settle();
  ASSERT_FALSE(second.try_join()) << "the buffer is full, so the send waits";

  { Receiver<int> gone = std::move(ch.receiver); }
  settle();
  // Both waiting senders wake, not only the first.
  for (auto [handle, value] : {std::pair{&second, 2}, std::pair{&third, 3}}) {
    SCOPED_TRACE(value);
    auto outcome = handle->try_join();
    ASSERT_TRUE(outcome && *outcome);
    const auto& sent = **outcome;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, SendErrorKind::Closed);
    EXPECT_EQ(sent.error().value, value);
  }
  auto late = ch.sender.try_send(4);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, SendErrorKind::Closed);
  EXPECT_EQ(late.error().value, 4);

  auto events = make_unbounded_channel<int>(ex());
  { UnboundedReceiver<int> gone = std::move(events.receiver); }
  EXPECT_FALSE(events.sender.send(5));
}

TEST_F(RuntimeTest, BoundedChannelHoldsSendersBackAtCapacityAndKeepsOrder) {
  auto ch = make_channel<int>(ex(), 2);
  ASSERT_TRUE(ch.sender.try_send(1));
  ASSERT_TRUE(ch.sender.try_send(2));
  auto full = ch.sender.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  EXPECT_EQ(full.error().value, 3);

  // The task gets a copy of the sender; `ch.sender` stays alive here for the refused sends and for
  // the final check.
  auto sending = spawn(ex(), send_all(ch.sender, {3, 4, 5}));
  settle();
  EXPECT_FALSE(sending.try_join());

  std::vector<int> got;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto v = ch.receiver.try_recv();
    ASSERT_TRUE(v);
    got.push_back(*v);
    settle();
    // Each freed slot lets exactly one waiting value in, so the buffer is full again
    // until the sender has nothing left.
    if (i < 3) {
      // Receiving 1, 2 and 3 lets in 3, 4 and 5 in turn, so the buffer is full for i = 0, 1 and 2.
      // From i = 3 there is a free slot, and a trial 99 would be accepted and turn up among the
      // received values.
      auto refused = ch.sender.try_send(99);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, SendErrorKind::Full);
    }
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  auto done = sending.try_join();
  EXPECT_TRUE(done && *done);
  // The result is Empty and not Closed because `ch.sender` still exists.
  EXPECT_EQ(ch.receiver.try_recv().error(), RecvError::Empty);
}

TEST_F(RuntimeTest, UnboundedSendNeverWaitsAndWorksFromPlainThreads) {
  constexpr int kPerThread = 3000;
  auto ch = make_unbounded_channel<int>(ex());
  // Nobody receives yet: every send must still succeed at once.
  for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(ch.sender.send(-1 - i));

  auto receiving = spawn(ex(), drain(std::move(ch.receiver)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each thread owns its own sender copy, which keeps the channel open until that thread is done
    // with it. The copy held here is given up below; if it stayed, drain() would not see an end
    // and run() would not return.
    threads.emplace_back([sender = ch.sender, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(sender.send(t * kPerThread + i));
    });
  }
  { UnboundedSender<int> last_here = std::move(ch.sender); }
  context_.run();  // returns once the receiver has seen the end: the threads' copies are gone
  for (auto& thread : threads) thread.join();

  auto outcome = receiving.try_join();
  ASSERT_TRUE(outcome && *outcome);
  std::vector<std::vector<int>> by_source(3);
  // The value tells its source: the early sends are negative, thread 0 uses 0 to 2999 and thread 1
  // uses 3000 to 5999. For example, 4500 / 3000 is 1.
  for (int v : **outcome) by_source[v < 0 ? 2 : v / kPerThread].push_back(v);
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(by_source[t].size(), std::size_t{kPerThread});
    // Order is checked per thread, because sends from the two threads may interleave in any way.
    EXPECT_TRUE(std::is_sorted(by_source[t].begin(), by_source[t].end())) << "thread " << t;
  }
  EXPECT_EQ(by_source[2].size(), std::size_t{kPerThread});
}

asio::awaitable<void> wait_on(detail::Notify* notify, Probe* probe) {
  ProbeGuard guard{probe};
  co_await notify->wait();
  probe->resumed = true;
}

// Every channel wait is built on Notify. A wake-up given while nobody waits must be kept for
// the next waiter, even right after a waiter was cancelled; otherwise a receiver that checks
// an empty queue just before a value arrives sleeps forever.
TEST_F(RuntimeTest, NotifyKeepsOneWakeUpForTheNextWaiterEvenAfterACancelledWait) {
  detail::Notify notify(ex());
  Probe cancelled;
  auto first = spawn(ex(), wait_on(&notify, &cancelled));
  settle();
  // The settle() before this puts the task inside its wait, so the abort cancels a registered
  // waiter and not a task that has yet to start. The settle() after it lets the frame unwind.
  first.abort();
  settle();
  ASSERT_TRUE(cancelled.destroyed);
  ASSERT_FALSE(cancelled.resumed);

  notify.notify();
  notify.notify();  // not counted: one wake-up is all a waiter needs before re-checking
  Probe next;
  Probe after;
  // Tasks run in spawn order here, so this one takes the single stored wake-up and the third has
  // to wait for the later notify(). If both calls above had been counted, the third would wake too
  // early.
  auto second = spawn(ex(), wait_on(&notify, &next));
  auto third = spawn(ex(), wait_on(&notify, &after));
  settle();
  EXPECT_TRUE(next.resumed);
  EXPECT_FALSE(after.resumed);

  notify.notify();
  settle();
  EXPECT_TRUE(after.resumed);
}

// ---------------------------------------------------------------------------------------
// select and with_timeout.

TEST_F(RuntimeTest, SelectKeepsAValueThatArrivesAsTheTimerFires) {
  // Both sources become ready before the selecting task runs again. On this single-threaded
  // context their wake-ups run in the order queued, which picks the winner.
  struct Case {
    const char* name;
    bool value_first;
    std::size_t winner;
  };
  for (const Case& c : {Case{"value queued first", true, 0}, Case{"timer fired first", false, 1}}) {
    SCOPED_TRACE(c.name);
    auto ch = make_channel<int>(ex(), 4);
    std::optional<int> got;
    auto selecting = spawn(ex(), select_value_or_tick(&ch.receiver, &clock_, &got));
    settle();
    ASSERT_FALSE(selecting.try_join());

    // Sending first queues the receive's wake-up ahead of the timer's, giving index 0; advancing
    // first gives index 1.
    if (c.value_first) {
      ASSERT_TRUE(ch.sender.try_send(7));
      clock_.advance(1s);
    } else {
      clock_.advance(1s);
      ASSERT_TRUE(ch.sender.try_send(7));
    }
    settle();

    auto winner = selecting.try_join();
    ASSERT_TRUE(winner && *winner);
    EXPECT_EQ(**winner, c.winner);
    // The 7 is either in `got`, when the receive won, or still in the channel, when the timer won.
    // Collecting from both places exposes a lost value as an empty list and a repeated one as two
    // entries.
    std::vector<int> delivered;
    if (got) delivered.push_back(*got);
    while (auto v = ch.receiver.try_recv()) delivered.push_back(*v);
    EXPECT_EQ(delivered, std::vector<int>{7}) << "handed out exactly once";
    EXPECT_EQ(clock_.pending_sleepers(), 0u);
  }
}

// Only the selecting coroutine writes this, and the test reads it after the runtime is gone, so it
// needs no lock.
struct Tally {
  std::vector<int> a;
  std::vector<int> b;
  int other_wins = 0;
};

// Sends 0 to count - 1 and then lets its sender go, which ends the channel for the reader.
asio::awaitable<void> produce(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send(i)) co_return;
  }
}

// Goes once through the executor's queue, so it completes soon but not on the spot, giving a race
// that other branches can win or lose.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// An empty result means the channel ended. Clearing the flag stops the select loop, since an ended
// channel would otherwise be ready on every round.
void record(std::optional<int>& got, bool& open, std::vector<int>& into) {
  if (got) {
    into.push_back(*got);
  } else {
    open = false;
  }
}

asio::awaitable<int> select_until_both_end(int count, Tally* tally) {
  auto ex = co_await asio::this_coro::executor;
  // A capacity of 2 makes the producers wait often, so sends and receives keep meeting at a full
  // or empty buffer.
  auto a = make_channel<int>(ex, 2);
  auto b = make_channel<int>(ex, 2);
  // The returned handles are dropped on purpose of use: the producers must run on without them, as
  // nothing else feeds the two channels.
  spawn(ex, produce(std::move(a.sender), count));
  spawn(ex, produce(std::move(b.sender), count));
  bool a_open = true;
  bool b_open = true;
  while (a_open && b_open) {
    // The third branch wins whenever neither channel has a value yet, so receivers keep
    // losing races while producers on other threads are sending into them.
    auto got = co_await select(a.receiver, b.receiver, yield_now());
    switch (got.index()) {
      case 0:
        record(std::get<0>(got), a_open, tally->a);
        break;
      case 1:
        record(std::get<1>(got), b_open, tally->b);
        break;
      default:
        ++tally->other_wins;
    }
  }
  // Each round can clear one flag at most, so exactly one channel is still open here, and plain
  // receives drain what it has left.
  if (a_open) {
    while (auto v = co_await a.receiver.recv()) tally->a.push_back(*v);
  }
  if (b_open) {
    while (auto v = co_await b.receiver.recv()) tally->b.push_back(*v);
  }
  co_return 0;
}

TEST(RuntimeSelect, NeverLosesOrRepeatsAValueUnderContention) {
  constexpr int kCount = 3000;
  Tally tally;
  {
    // Several workers let the producers send while the select is cancelling its losing receives.
    // The tally is declared outside this block because the root task writes to it through a
    // pointer.
    Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    auto outcome = runtime.block_on(select_until_both_end(kCount, &tally));
    ASSERT_TRUE(outcome);
  }
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  // Comparing with 0 to 2999 in sequence catches a lost, a repeated and a misplaced value at once.
  EXPECT_EQ(tally.a, expected);
  EXPECT_EQ(tally.b, expected);
}

TEST_F(RuntimeTest, WithTimeoutCancelsWhicheverSideLoses) {
  struct Case {
    const char* name;
    Clock::Duration work;
    Clock::Duration limit;
    bool times_out;
  };
  const Case cases[] = {
      {"work finishes first", 1s, 2s, false},
      {"limit reached first", 3s, 2s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe work;
    auto timed = spawn(ex(), with_timeout(clock_, c.limit, sleep_then(&clock_, c.work, 5, &work)));
    settle();
    // The two sleepers are the work and the limit, which shows that both sides have started before
    // time moves.
    ASSERT_EQ(clock_.pending_sleepers(), 2u);
    // Advancing by the smaller span makes just one side due: 1s finishes the work with the 2s
    // limit pending, and 2s reaches the limit with the 3s work pending. The other sleeper can then
    // disappear only through cancellation.
    clock_.advance(std::min(c.work, c.limit));
    settle();

    auto outcome = timed.try_join();
    ASSERT_TRUE(outcome && *outcome);
    const Result<int, TimedOut>& r = **outcome;
    ASSERT_EQ(r.has_value(), !c.times_out);
    if (r) EXPECT_EQ(*r, 5);
    EXPECT_EQ(work.resumed, !c.times_out);
    EXPECT_TRUE(work.destroyed);
    EXPECT_EQ(clock_.pending_sleepers(), 0u) << "the losing side was cancelled";
  }

  // A receive that times out has taken nothing.
  auto ch = make_channel<int>(ex(), 1);
  auto timed = spawn(ex(), with_timeout(clock_, 1s, ch.receiver.recv()));
  settle();
  clock_.advance(1s);
  settle();
  auto outcome = timed.try_join();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE(**outcome) << "timed out";
  ASSERT_TRUE(ch.sender.try_send(8));
  EXPECT_EQ(ch.receiver.try_recv().value_or(0), 8);
}

// ---------------------------------------------------------------------------------------
// Tasks.

TEST_F(RuntimeTest, AbortEndsTheWaitATaskIsInAndJoinReportsCancelled) {
  struct Case {
    const char* name;
    // One signature covers all four bodies; each ignores the arguments it has no use for.
    std::function<asio::awaitable<int>(Receiver<int>*, Probe*, Probe*)> body;
  };
  const Case cases[] = {
      {"sleeping",
       [this](Receiver<int>*, Probe* p, Probe*) { return sleep_then(&clock_, 10s, 1, p); }},
      {"receiving", [](Receiver<int>* rx, Probe* p, Probe*) { return recv_then(rx, p); }},
      {"selecting",
       [this](Receiver<int>* rx, Probe* p, Probe*) { return select_then(rx, &clock_, p); }},
      {"inside with_timeout",
       [this](Receiver<int>*, Probe* p, Probe* inner) { return timeout_then(&clock_, p, inner); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = make_channel<int>(ex(), 1);
    Probe probe;
    Probe inner;
    auto task = spawn(ex(), c.body(&ch.receiver, &probe, &inner));
    settle();
    ASSERT_FALSE(task.try_join());

    // The task is known to be waiting at this point, and the outcome is read only after settle()
    // has given it a chance to unwind.
    task.abort();
    settle();
    auto outcome = task.try_join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(task_error_text(outcome->error()), "task was cancelled");
    EXPECT_FALSE(probe.resumed);
    EXPECT_TRUE(probe.destroyed) << "the task unwound";
    // Only the with_timeout case hands out `inner`; in the others it keeps its initial false.
    EXPECT_FALSE(inner.resumed);
    EXPECT_EQ(clock_.pending_sleepers(), 0u) << "nothing is left sleeping";
    // The channel is untouched: a value sent now is still there.
    ASSERT_TRUE(ch.sender.try_send(4));
    EXPECT_EQ(ch.receiver.try_recv().value_or(0), 4);
  }

  // Aborting a task that already finished changes nothing.
  auto finished = spawn(ex(), value_now(9));
  settle();
  finished.abort();
  settle();
  auto outcome = finished.try_join();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, 9);
}

// Owns the worker's handle and joins it twice. Giving up the first join must leave both the handle
// and the worker usable, or the second join could not return the worker's value. A worker that
// fails yields -1.
asio::awaitable<int> join_twice(JoinHandle<int> worker, Clock* clock, bool* first_timed_out) {
  auto first = co_await with_timeout(*clock, 1s, worker.join());
  *first_timed_out = !first;
  auto second = co_await worker.join();
  co_return second ? *second : -1;
}

TEST_F(RuntimeTest, JoinWaitsForTheTaskAndATimedOutJoinCanBeRepeated) {
  auto ch = make_channel<int>(ex(), 1);
  Probe probe;
  auto worker = spawn(ex(), recv_then(&ch.receiver, &probe));
  bool first_timed_out = false;
  auto joiner = spawn(ex(), join_twice(std::move(worker), &clock_, &first_timed_out));
  settle();
  // The worker is still waiting on an empty channel, so this ends the first join and the second
  // one begins. Sending 6 then finishes the worker, and the 6 comes back through the joiner.
  clock_.advance(1s);
  settle();
  EXPECT_TRUE(first_timed_out);
  EXPECT_FALSE(joiner.try_join()) << "the second join waits for the worker";

  ASSERT_TRUE(ch.sender.try_send(6));
  settle();
  auto outcome = joiner.try_join();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, 6);
}

TEST_F(RuntimeTest, AnExceptionEscapingATaskIsReportedAsAPanic) {
  boost::asio::thread_pool pool(1);
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>(Receiver<int>*, BlockingPool)> body;
  };
  const Case cases[] = {
      {"in the task", [](Receiver<int>*, BlockingPool) { return unchecked_optional(); }},
      {"in a select branch",
       [](Receiver<int>* rx, BlockingPool) { return select_with_panicking_branch(rx); }},
      {"in a blocking job",
       [](Receiver<int>*, BlockingPool p) { return blocking_job_panics(std::move(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedPanics panics;
    auto ch = make_channel<int>(ex(), 1);
    auto task = spawn(ex(), c.body(&ch.receiver, BlockingPool(pool.get_executor())));
    // run() is needed here instead of settle(): the blocking case finishes on a pool thread, and
    // poll() could return before its result is back.
    context_.restart();
    context_.run();
    auto outcome = task.try_join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(task_error_text(outcome->error()), "task panicked: bad optional access");
    // Comparing the whole list also requires that each panic is reported exactly once, even when
    // it passes through select or the pool.
    EXPECT_EQ(panics.messages, std::vector<std::string>{"bad optional access"});
  }

  // Without a reporter installed, the panic goes to the log.
  std::vector<std::string> lines;
  // The sink writes into a local vector, so it is removed again before the checks and before that
  // vector goes away.
  set_log_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  auto task = spawn(ex(), unchecked_optional());
  settle();
  set_log_sink_for_testing({});
  EXPECT_TRUE(task.try_join());
  EXPECT_EQ(lines,
            std::vector<std::string>{"orlin-mail-engined: task panicked: bad optional access"});
}

// ---------------------------------------------------------------------------------------
// Blocking work.

struct SeenThreads {
  std::thread::id before;
  std::thread::id inside;
  std::thread::id after;
};

asio::awaitable<std::unique_ptr<int>> answer_on_pool(BlockingPool pool, SeenThreads* seen) {
  seen->before = std::this_thread::get_id();
  auto job = [seen] {
    seen->inside = std::this_thread::get_id();
    return std::make_unique<int>(42);
  };
  // The result is a unique_ptr, which cannot be copied, so this also checks that run_blocking
  // moves results through.
  auto answer = co_await run_blocking(pool, std::move(job));
  seen->after = std::this_thread::get_id();
  int side_effect = 0;
  // Covers a job that returns nothing. Capturing a local by reference works because the frame
  // stays suspended, with `side_effect` alive, until the job is done.
  co_await run_blocking(pool, [&side_effect] { side_effect = 1; });
  *answer += side_effect;
  co_return answer;
}

TEST_F(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnTheCaller) {
  boost::asio::thread_pool pool(2);
  SeenThreads seen;
  auto task = spawn(ex(), answer_on_pool(BlockingPool(pool.get_executor()), &seen));
  context_.run();  // stays busy while the jobs are away on the pool

  auto outcome = task.try_join();
  ASSERT_TRUE(outcome && *outcome && **outcome);
  // 42 from the first job plus 1 from the side effect of the second.
  EXPECT_EQ(***outcome, 43);
  // The test thread is the one running the context, so its id is expected before and after the job
  // but not inside it.
  EXPECT_EQ(seen.before, std::this_thread::get_id());
  EXPECT_NE(seen.inside, std::this_thread::get_id());
  EXPECT_EQ(seen.after, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------
// Time and randomness.

asio::awaitable<void> wake_and_log(Clock* clock, Clock::Duration d, std::string name,
                                   std::vector<std::string>* log) {
  // Entries land in the order the sleepers resume. The name is held by value because the frame
  // outlives the loop variable it came from.
  co_await clock->sleep_for(d);
  log->push_back(name);
}

TEST_F(RuntimeTest, ManualClockWakesSleepersInDeadlineOrder) {
  const Clock::TimePoint start = clock_.now();
  const Clock::WallTime wall_start = clock_.wall_now();
  std::vector<std::string> log;
  // The spawn order differs from the deadline order, so a correct log cannot come from spawning
  // alone. "a1" and "a2" share a deadline and are expected in the order they were spawned.
  for (auto [name, d] : {std::pair{"c", 3s}, std::pair{"a1", 1s}, std::pair{"b", 2s},
                         std::pair{"a2", 1s}, std::pair{"d", 5s}}) {
    spawn(ex(), wake_and_log(&clock_, d, name, &log));
  }
  settle();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(clock_.pending_sleepers(), 5u);

  clock_.advance(1s);
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2"}));

  // One step from 1s to 3.5s passes the deadlines at 2s and 3s, and "b" must still come before
  // "c". Only "d", due at 5s, stays asleep.
  clock_.advance(2500ms);
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2", "b", "c"}));
  EXPECT_EQ(clock_.pending_sleepers(), 1u);
  EXPECT_EQ(clock_.now() - start, 3500ms);
  EXPECT_EQ(clock_.wall_now() - wall_start, 3500ms);

  // A deadline already reached needs no advance.
  spawn(ex(), wake_and_log(&clock_, 0s, "now", &log));
  settle();
  EXPECT_EQ(log.back(), "now");
}

TEST_F(RuntimeTest, RealClockSleepsAndReportsMonotonicTime) {
  const Clock::TimePoint before = real_clock().now();
  std::vector<std::string> log;
  spawn(ex(), wake_and_log(&real_clock(), 1ms, "slept", &log));
  // run() blocks until the real timer has fired; settle() would return while the sleep was still
  // pending.
  context_.run();
  EXPECT_EQ(log, std::vector<std::string>{"slept"});
  EXPECT_GE(real_clock().now() - before, 1ms);
}

TEST(Random, SeededSequencesRepeatAndUniformStaysInBounds) {
  SeededRandom a(42);
  SeededRandom b(42);
  SeededRandom c(43);
  std::vector<std::uint64_t> from_a;
  std::vector<std::uint64_t> from_b;
  std::vector<std::uint64_t> from_c;
  for (int i = 0; i < 16; ++i) {
    from_a.push_back(a.next_u64());
    from_b.push_back(b.next_u64());
    from_c.push_back(c.next_u64());
  }
  EXPECT_EQ(from_a, from_b);
  EXPECT_NE(from_a, from_c);

  struct Case {
    std::uint64_t lo;
    std::uint64_t hi;
  };
  // The bounds may come in either order, so {5, 3} must act like 3 to 5. The full range is the
  // edge case where a width computed as hi - lo + 1 wraps to 0, and the last pair sits at the very
  // top of the type.
  for (const Case& r : {Case{3, 5}, Case{5, 3}, Case{7, 7}, Case{0, UINT64_MAX},
                        Case{UINT64_MAX - 1, UINT64_MAX}}) {
    SCOPED_TRACE(testing::Message() << r.lo << ".." << r.hi);
    const std::uint64_t lo = std::min(r.lo, r.hi);
    const std::uint64_t hi = std::max(r.lo, r.hi);
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t v = a.uniform(r.lo, r.hi);
      ASSERT_GE(v, lo);
      ASSERT_LE(v, hi);
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
    }
    // Only narrow ranges can be covered by 200 draws: 3 to 5 must show 3 distinct values and 7 to
    // 7 just one. The generator has a fixed seed, so the draws do not change between runs.
    if (hi - lo < 8) EXPECT_EQ(seen.size(), hi - lo + 1) << "every value comes up";
  }

  OsRandom os;
  const std::uint64_t first = os.next_u64();
  // Four more draws are allowed to differ from the first, so one chance repeat does not fail the
  // test.
  bool varies = false;
  for (int i = 0; i < 4 && !varies; ++i) varies = os.next_u64() != first;
  EXPECT_TRUE(varies);
  EXPECT_LE(os.uniform(10, 20), 20u);
}

// ---------------------------------------------------------------------------------------
// The runtime.

asio::awaitable<int> square_on_pool(BlockingPool pool, int n) {
  co_return co_await run_blocking(pool, [n] { return n * n; });
}

// Spawns all four tasks before joining any, so they can overlap on the pool. Joining in spawn
// order is fine because a finished task keeps its result for its handle. Any failed task turns the
// sum into -1.
asio::awaitable<int> sum_of_squares(BlockingPool pool) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<JoinHandle<int>> squares;
  for (int i = 1; i <= 4; ++i) squares.push_back(spawn(ex, square_on_pool(pool, i)));
  int total = 0;
  for (auto& square : squares) {
    auto r = co_await square.join();
    if (!r) co_return -1;
    total += *r;
  }
  co_return total;
}

TEST(Runtime, BlockOnReturnsWhatTheRootTaskReturns) {
  Runtime runtime;
  auto sum = runtime.block_on(sum_of_squares(runtime.blocking()));
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 1 + 4 + 9 + 16);

  CapturedPanics panics;
  // A second root task on the same runtime: a panic must come back as an error value and not
  // escape from block_on().
  auto panicked = runtime.block_on(unchecked_optional());
  ASSERT_FALSE(panicked);
  EXPECT_EQ(task_error_text(panicked.error()), "task panicked: bad optional access");
}

// Long jobs never wait for one another: while some hold their threads (two imports writing
// for minutes), the next ones (an export, a listing) start at once, and a short store job
// still finds a thread. Destroying the runtime waits for the long jobs still running.
TEST(Runtime, EveryLongJobStartsAtOnceAndLeavesTheBlockingPoolFree) {
  const RuntimeOptions options{.worker_threads = 1, .blocking_threads = 2};
  // More long jobs than the blocking pool has threads, and more than a lane of a few.
  constexpr unsigned kLongJobs = 8;
  // The promises and counters are declared before the runtime's block because the jobs refer to
  // them until the runtime has been destroyed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> started{0};
  std::promise<void> all_started;
  std::atomic<unsigned> finished{0};
  {
    Runtime runtime(options);
    for (unsigned i = 0; i < kLongJobs; ++i) {
      asio::post(runtime.long_jobs().executor(), [&, released] {
        // The increment returns a different number to each job, so exactly one sees 8 and sets the
        // promise. Setting it twice would throw.
        if (++started == kLongJobs) all_started.set_value();
        released.wait();
        ++finished;
      });
    }
    // Only a guard against a hung test: every job is running, or some wait for the others.
    if (all_started.get_future().wait_for(60s) != std::future_status::ready) {
      // FAIL() returns from the test and so destroys the runtime, which waits for the running
      // jobs. They must be released first or that wait would not end.
      release.set_value();
      FAIL() << "long jobs waited for the ones running: " << started.load() << " of "
             << kLongJobs << " started";
    }
    std::promise<int> answered;
    auto answer = answered.get_future();
    asio::post(runtime.blocking().executor(), [&] { answered.set_value(7); });
    if (answer.wait_for(60s) != std::future_status::ready) {
      release.set_value();
      FAIL() << "the store job waited behind the long jobs";
    }
    EXPECT_EQ(answer.get(), 7);
    // All eight jobs are still held at this point, so the short job was answered while they
    // occupied their threads.
    EXPECT_EQ(finished.load(), 0u);
    release.set_value();
  }
  // The jobs were released just before the block closed, so a full count here means the destructor
  // waited for them.
  EXPECT_EQ(finished.load(), kLongJobs);
}

// Tasks that wait forever, each holding channel ends (even its own channel's other end).
asio::awaitable<void> wait_forever(int kind, UnboundedSender<int> started,
                                   std::shared_ptr<std::atomic<int>> destroyed) {
  // Counts the frame's destruction. The shared pointer keeps the counter alive however late that
  // happens.
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    ~Count() { ++*n; }
  } count{destroyed};
  auto ex = co_await asio::this_coro::executor;
  auto own = make_channel<int>(ex, 1);
  // Tells start_waiters() that this frame exists and its counter is in place.
  started.send(kind);
  switch (kind) {
    case 0:
      // The matching sender lives in this same frame, so the channel cannot close and the receive
      // keeps waiting.
      co_await own.receiver.recv();
      break;
    // The first send fills the only slot, so the second has to wait; the receiver is in this frame
    // and takes nothing.
    case 1:
      (void)own.sender.try_send(0);
      (void)co_await own.sender.send(1);
      break;
    case 2:
      co_await sleep_for(1h);
      break;
    default:
      co_await select(own.receiver, sleep_for(1h));
  }
}

asio::awaitable<int> start_waiters(int n, std::shared_ptr<std::atomic<int>> destroyed) {
  auto ex = co_await asio::this_coro::executor;
  auto started = make_unbounded_channel<int>(ex);
  for (int kind = 0; kind < n; ++kind) spawn(ex, wait_forever(kind, started.sender, destroyed));
  // Waits for one message per task, so every frame has started before the root task returns. Their
  // order does not matter.
  for (int i = 0; i < n; ++i) co_await started.receiver.recv();
  co_return 0;
}

TEST(Runtime, DestroyingItDestroysTasksStillWaiting) {
  constexpr int kWaiters = 4;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  {
    Runtime runtime;
    ASSERT_TRUE(runtime.block_on(start_waiters(kWaiters, destroyed)));
    // The root task has returned and the handles were dropped, yet no waiter may have ended. Only
    // destroying the runtime may bring the count to 4.
    EXPECT_EQ(*destroyed, 0);
  }
  EXPECT_EQ(*destroyed, kWaiters);
}

}  // namespace
}  // namespace orlin::core
