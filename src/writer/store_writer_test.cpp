/*
 * Checks that store calls made through an awaitable writer run one at a time, hand back the
 * store's own answers, and turn a thrown exception into a lasting failure. A test scripts a
 * FakeMailStore, moves it into a GuardedStore and keeps a raw pointer to script and inspect it
 * afterwards. The fixture runs blocking jobs on the same io_context as the coroutines, so results
 * don't depend on thread timing. The concurrency tests use real pools or threads instead and force
 * the interleaving they need with latches, condition variables or a short sleep. Scripting has to
 * come before the call that consumes it.
 */
#include "writer/store_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/async.h"
#include "testing/fake_mail_store.h"
#include "writer/store_delta.h"

namespace orlin::writer {
namespace {

namespace asio = boost::asio;
using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;

// Replaces the panic reporter for one test and records what it is given.
struct CapturedPanics {
  CapturedPanics() {
    // The reporter captures this object's address, so it has to be uninstalled before the object
    // goes away; the destructor does that.
    core::set_panic_reporter([this](std::string_view m) {
      std::lock_guard lock(mutex);
      messages.emplace_back(m);
    });
  }
  // Installs an empty reporter rather than restoring whichever one was set before, so two of these
  // can't be nested.
  ~CapturedPanics() { core::set_panic_reporter({}); }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// A writer whose blocking jobs run on the test's own context: deterministic, one thread.
class StoreWriterTest : public ::testing::Test {
 protected:
  StoreWriterTest() {
    auto owned = std::make_unique<FakeMailStore>();
    // The raw pointer is taken before the move, since owned is null afterwards. It stays usable as
    // long as shared_, or a writer sharing it, keeps the store alive.
    fake_ = owned.get();
    shared_ = std::make_shared<GuardedStore>(std::move(owned));
  }
  // Each call makes a separate writer, but they all share shared_ and ctx_, so a poisoned store is
  // seen by every one of them.
  StoreWriter writer() { return StoreWriter(shared_, core::BlockingPool(ctx_.get_executor())); }

  // Peels off two layers: the outer one says whether the task finished on ctx_, the inner one
  // whether it ended without a task error. A StoreResult inside T is left for the caller, so a
  // store error still counts as a successful run here.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = testing::run_now(ctx_, std::move(task));
    EXPECT_TRUE(out.has_value()) << "the task did not finish";
    EXPECT_TRUE(out && out->has_value()) << "the task failed";
    return std::move(**out);
  }

  asio::io_context ctx_;
  FakeMailStore* fake_ = nullptr;
  SharedStore shared_;
};

TEST_F(StoreWriterTest, JobsOfOneTaskRunInOrderAndHandBackResults) {
  fake_->answer("list_cursor_mailboxes",
                StoreResult<std::vector<std::string>>(std::vector<std::string>{"INBOX", "Sent"}));
  auto w = writer();
  // The writer comes in as a parameter, which the coroutine frame copies, so the body doesn't
  // depend on captures of the temporary lambda.
  auto got = run([](StoreWriter w) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto boxes = co_await w.list_cursor_mailboxes("a");
    for (auto& b : *boxes) seen.push_back(b);
    auto cursor = co_await w.load_cursor("a", "INBOX");
    // Two questions in one: the call succeeded, and it found nothing. Nothing was scripted for
    // load_cursor or heal_empty_imap_cursors, so the fake answers both with an empty success.
    seen.push_back(cursor && !cursor->has_value() ? "no cursor" : "?");
    auto healed = co_await w.heal_empty_imap_cursors();
    seen.push_back(healed && healed->empty() ? "nothing healed" : "?");
    co_return seen;
  }(w));
  EXPECT_EQ(got, (std::vector<std::string>{"INBOX", "Sent", "no cursor", "nothing healed"}));
  EXPECT_EQ(fake_->ops(), (std::vector<std::string>{"list_cursor_mailboxes", "load_cursor",
                                                    "heal_empty_imap_cursors"}));
  // Index 1 is the second call, load_cursor, matching the order checked above.
  EXPECT_EQ(fake_->calls()[1].key, "a");
  auto [account, mailbox] = fake_->args_of<std::string, std::string>("load_cursor");
  EXPECT_EQ(mailbox, "INBOX");
}

TEST_F(StoreWriterTest, AFailedJobReturnsTheStoreErrorAndTheWriterGoesOn) {
  // No operation is named, so the failure hits whichever call comes next and is used up by it; the
  // second listing succeeds.
  fake_->fail_next(StoreError::sqlite("disk I/O error"));
  auto w = writer();
  auto first = run(w.list_cursor_mailboxes("a"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), StoreError::sqlite("disk I/O error"));  // unchanged
  auto second = run(w.list_cursor_mailboxes("a"));
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(fake_->count("list_cursor_mailboxes"), 2u);
  // An error returned by the store is an ordinary answer. Poisoning is kept for a job that throws,
  // as the next test shows.
  EXPECT_FALSE(shared_->poisoned());
}

TEST_F(StoreWriterTest, AnAbnormalJobPoisonsTheStoreForGood) {
  CapturedPanics panics;
  // Throws for one operation only, so the later load_cursor failure can't come from this hook and
  // must come from the poisoned store.
  fake_->set_on_call([](std::string_view op) {
    if (op == "list_cursor_mailboxes") throw std::runtime_error("boom");
  });
  auto w = writer();
  // Uses run_now directly because run() would report a test failure for the task error expected
  // here.
  auto first = testing::run_now(ctx_, w.list_cursor_mailboxes("a"));
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(),
            (core::TaskError{core::TaskErrorKind::Panicked, "store blocking task panicked: boom"}));
  EXPECT_TRUE(shared_->poisoned());

  // Every later job fails without touching the store.
  auto second = testing::run_now(ctx_, w.load_cursor("a", "INBOX"));
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().message, "store blocking task panicked: store mutex poisoned");
  EXPECT_EQ(fake_->count("load_cursor"), 0u);
  // One report for the exception itself and one for the later job refused on the poisoned mutex.
  EXPECT_EQ(panics.messages.size(), 2u);
}

TEST_F(StoreWriterTest, RecencyRepairRunsOneJobPerStepUntilTheEnd) {
  struct Case {
    std::string name;
    bool pending;
    std::vector<StoreResult<store::RecencyRepairStep>> steps;
    StoreResult<RecencyRepairTotals> want;
    // The start position expected in each step call, in order; nullopt means from the beginning.
    // Its size is also the number of steps expected.
    std::vector<std::optional<std::int64_t>> step_starts;
  };
  // In the three-step case the second values add up to the 600 threads (256 + 256 + 88) and the
  // third to the 7 repaired (5 + 0 + 2). Each step's first value is the next step's start, so the
  // starts run nullopt, 256, 512, and the final nullopt ends the loop after 3 batches. In the
  // error case the 5 already repaired are not reported: the result is the error alone.
  const std::vector<Case> cases = {
      {"nothing pending", false, {}, RecencyRepairTotals{0, 0}, {}},
      {"600 threads in three steps",
       true,
       {store::RecencyRepairStep{256, 256, 5}, store::RecencyRepairStep{512, 256, 0},
        store::RecencyRepairStep{std::nullopt, 88, 2}},
       RecencyRepairTotals{7, 3},
       {std::nullopt, 256, 512}},
      {"the first error ends it",
       true,
       {store::RecencyRepairStep{256, 256, 5}, fail(StoreError::sqlite("locked"))},
       fail(StoreError::sqlite("locked")),
       {std::nullopt, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case keeps call counts and unused answers from leaking into the next
    // one.
    auto owned = std::make_unique<FakeMailStore>();
    auto* fake = owned.get();
    StoreWriter w(std::make_shared<GuardedStore>(std::move(owned)),
                  core::BlockingPool(ctx_.get_executor()));
    fake->answer("thread_recency_repair_pending", StoreResult<bool>(c.pending));
    // Answers queue up and are handed out one per call, in this order.
    for (const auto& s : c.steps) fake->answer("repair_thread_recency_step", s);

    auto got = run(w.repair_thread_recency_in_batches());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
    // Must hold before the loop, which uses i both as the call number and as the index into
    // step_starts. With nothing pending both are zero, so no step may have run.
    ASSERT_EQ(fake->count("repair_thread_recency_step"), c.step_starts.size());
    for (std::size_t i = 0; i < c.step_starts.size(); ++i) {
      auto [after, batch] = fake->args_of<std::optional<std::int64_t>, std::uint64_t>(
          "repair_thread_recency_step", i);
      EXPECT_EQ(after, c.step_starts[i]);
      // 256 is the batch size used when the caller passes none.
      EXPECT_EQ(batch, 256u);
    }
  }
}

TEST_F(StoreWriterTest, RecencyRepairStepsAreOfTheBatchAsked) {
  // A batch of 100 is passed on as it is, while 0 is raised to 1.
  for (const auto& [asked, used] : {std::pair<std::uint64_t, std::uint64_t>{100, 100}, {0, 1}}) {
    SCOPED_TRACE(asked);
    auto owned = std::make_unique<FakeMailStore>();
    auto* fake = owned.get();
    StoreWriter w(std::make_shared<GuardedStore>(std::move(owned)),
                  core::BlockingPool(ctx_.get_executor()));
    fake->answer("thread_recency_repair_pending", StoreResult<bool>(true));
    fake->answer("repair_thread_recency_step", StoreResult<store::RecencyRepairStep>(
                                                   store::RecencyRepairStep{std::nullopt, 3, 0}));
    auto got = run(w.repair_thread_recency_in_batches(asked));
    ASSERT_TRUE(got.has_value());
    // The single step repaired nothing but still counts as a batch, hence 0 repaired in 1 batch.
    EXPECT_EQ(*got, (RecencyRepairTotals{0, 1}));
    EXPECT_EQ(std::get<1>(fake->args_of<std::optional<std::int64_t>, std::uint64_t>(
                  "repair_thread_recency_step")),
              used);
  }
}

TEST_F(StoreWriterTest, FolderTreesAreReplacedOrSeeded) {
  std::vector<store::FolderRecord> tree(1);
  tree[0].scope_key = "INBOX";
  auto w = writer();
  EXPECT_TRUE(run(w.persist_folders("a", tree)).has_value());  // replacing, by default
  // Naming the operation ties the failure to seeding, so it also shows that SeedIfAbsent takes
  // that route.
  fake_->fail_next("seed_account_folders_if_absent", StoreError::conflict("x"));
  auto seeded = run(w.persist_folders("a", tree, FolderTreeWrite::SeedIfAbsent));
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error(), StoreError::conflict("x"));
  // Each write maps to exactly one store operation, and the failed one is recorded too. Seeding
  // that fails doesn't fall back to replacing.
  EXPECT_EQ(fake_->ops(), (std::vector<std::string>{"replace_account_folders",
                                                    "seed_account_folders_if_absent"}));
  auto [account, folders] =
      fake_->args_of<std::string, std::vector<store::FolderRecord>>("replace_account_folders");
  EXPECT_EQ(folders, tree);
}

// An operation takes what it needs when it is made: the writer it came from and the batch
// it was given may both be gone by the time it is awaited.
TEST_F(StoreWriterTest, OperationsOwnWhatTheyNeedFromTheCall) {
  using Ids = StoreResult<std::vector<core::AccountId>>;
  fake_->answer("thread_recency_repair_pending", StoreResult<bool>(true));
  fake_->answer("repair_thread_recency_step", StoreResult<store::RecencyRepairStep>(
                                                  store::RecencyRepairStep{std::nullopt, 1, 1}));
  // The temporary writer is destroyed at the end of this statement, before anything has been
  // awaited.
  asio::awaitable<StoreResult<std::vector<std::string>>> boxes =
      writer().list_cursor_mailboxes("a");
  asio::awaitable<StoreResult<RecencyRepairTotals>> repair =
      writer().repair_thread_recency_in_batches();
  // This lambda is a plain function, not a coroutine: h, batch and m die when it returns, so the
  // awaitable must already hold its own copies.
  asio::awaitable<Ids> persisted = [this] {
    core::ThreadHeader h;
    h.thread_id = {"t1"};
    core::SyncBatch batch;
    batch.added = {h};
    core::Message m;
    m.thread_id = {"t1"};
    m.body_text = "kept";
    return writer().persist_batch(std::nullopt, {"a"}, "INBOX", batch, {m});
  }();

  // Asio awaitables start suspended, so the work begins only here, after the writers and the batch
  // are gone.
  EXPECT_TRUE(run(std::move(boxes)).has_value());
  auto repaired = run(std::move(repair));
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(*repaired, (RecencyRepairTotals{1, 1}));
  EXPECT_TRUE(run(std::move(persisted)).has_value());
  auto [delta, docs] =
      fake_->args_of<store::StoreDelta, std::vector<std::pair<core::ThreadId, store::FtsDoc>>>(
          "apply_delta");
  EXPECT_EQ(delta.mailbox, "INBOX");
  ASSERT_EQ(docs.size(), 1u);
  ASSERT_EQ(delta.messages.size(), 1u);
  EXPECT_EQ(delta.messages[0].message.body_text, "kept");
}

// Jobs from many tasks at once, on a pool of several threads: the store never sees two
// calls at the same time, and each task gets its own job's answer.
TEST(StoreWriterConcurrency, JobsFromManyTasksNeverOverlap) {
  auto owned = std::make_unique<FakeMailStore>();
  auto* fake = owned.get();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  fake->set_on_call([&](std::string_view) {
    const int now = ++inside;
    int seen = most.load();
    // Raises the high-water mark without losing a concurrent update. A failed exchange reloads
    // seen, so the loop ends once the stored maximum is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each call inside long enough for an overlapping one to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
  });
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    fake->answer("load_cursor",
                 StoreResult<std::optional<core::SyncCursor>>(core::SyncCursor(
                     core::sync_cursor::Gmail{static_cast<std::uint64_t>(i), std::nullopt})));
  }
  // Blocking jobs run on these four threads, while the coroutines run on ctx, driven by the test
  // thread.
  asio::thread_pool pool(4);
  asio::io_context ctx;
  StoreWriter w(std::make_shared<GuardedStore>(std::move(owned)),
                core::BlockingPool(pool.get_executor()));
  std::vector<core::JoinHandle<StoreResult<std::optional<core::SyncCursor>>>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // All tasks are spawned before any is driven, so their jobs can compete for the store.
    tasks.push_back(core::spawn(ctx.get_executor(), w.load_cursor("a", std::to_string(i))));
  }
  std::vector<std::uint64_t> got;
  for (auto& t : tasks) {
    auto out = testing::drive(ctx, t);
    ASSERT_TRUE(out && out->has_value());
    const auto& cursor = **out;
    ASSERT_TRUE(cursor && cursor->has_value());
    got.push_back(std::get<core::sync_cursor::Gmail>(**cursor).history_id);
  }
  pool.join();
  EXPECT_EQ(most.load(), 1);
  // The order in which jobs reach the store isn't fixed, so the ids are sorted. Getting exactly 0
  // to 11 shows that no answer was lost or delivered twice.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(got[i], static_cast<std::uint64_t>(i));
}

// A holder that lets go and asks again at once (as an import does between two holds) gets
// the store back only after every caller that was already waiting, in the order they asked.
// A long writer's next hold also waits for every command already waiting, even one that
// asked after it; long writers keep their own order among themselves.
TEST(StoreWriterConcurrency, WaitingCallersGetTheStoreBeforeItsHolderTakesItAgain) {
  struct Asker {
    std::string name;
    bool long_writer;
  };
  struct Case {
    const char* what;
    bool long_holder;
    std::vector<Asker> askers;  // queued in this order while the holder holds
    std::vector<std::string> served;
  };
  // In the second case "import a" asks first, yet both commands are served before it. The imports
  // then follow in their own order, and the holder, which asked last, comes after "import b".
  const std::vector<Case> cases = {
      {"commands behind a command",
       false,
       {{"waiter 0", false}, {"waiter 1", false}, {"waiter 2", false}},
       {"waiter 0", "waiter 1", "waiter 2", "holder again"}},
      {"commands and imports behind an import",
       true,
       {{"import a", true}, {"command 0", false}, {"import b", true}, {"command 1", false}},
       {"command 0", "command 1", "import a", "import b", "holder again"}},
  };
  for (const auto& c : cases) {
    GuardedStore store(std::make_unique<FakeMailStore>());
    std::vector<std::string> order;  // written only under the store's mutex
    // Blocks the calling thread until the store is granted, so the position of a name in order is
    // the order of service.
    auto ask = [&store, &order](const Asker& asker) {
      auto note = [&](store::MailStore&) { order.push_back(asker.name); };
      if (asker.long_writer) {
        store.with_lock_after_commands(note);
      } else {
        store.with_lock(note);
      }
    };
    // held tells the test that the store is taken, so every asker has to queue; release keeps it
    // taken until all of them are in line.
    std::latch held(1);
    std::latch release(1);
    std::jthread holder([&] {
      auto hold = [&](store::MailStore&) {
        held.count_down();
        release.wait();
      };
      if (c.long_holder) {
        store.with_lock_after_commands(hold);
      } else {
        store.with_lock(hold);
      }
      ask({"holder again", c.long_holder});
    });
    held.wait();
    std::vector<std::jthread> waiters;
    for (std::size_t i = 0; i < c.askers.size(); ++i) {
      // The asker is copied into the thread's closure. The count excludes the holder, so after
      // asker i has queued it reads i + 1.
      waiters.emplace_back([&ask, asker = c.askers[i]] { ask(asker); });
      // Each asker is in the queue before the next one starts.
      while (store.waiting() != i + 1) std::this_thread::yield();
    }
    release.count_down();
    holder.join();
    // Destroying the jthreads joins them, so order can be read below without the store's mutex.
    waiters.clear();
    EXPECT_EQ(order, c.served) << c.what;
    EXPECT_EQ(store.waiting(), 0u) << c.what;
  }
}

// A job handed to the pool runs to completion even when its caller stops waiting.
TEST(StoreWriterConcurrency, AnAbortedCallerDoesNotCancelItsJob) {
  auto owned = std::make_unique<FakeMailStore>();
  auto* fake = owned.get();
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> finished{false};
  fake->set_on_call([&](std::string_view) {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    // The predicate covers spurious wake-ups and a release set before the wait begins. Until then
    // the single pool thread stays blocked inside the store call.
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  asio::thread_pool pool(1);
  asio::io_context ctx;
  StoreWriter w(std::make_shared<GuardedStore>(std::move(owned)),
                core::BlockingPool(pool.get_executor()));
  auto task = core::spawn(ctx.get_executor(), w.heal_empty_imap_cursors());
  testing::settle(ctx);  // the job is handed to the pool and blocks there
  {
    // Makes sure the job is already inside the store, so the abort meets a running job and not one
    // still queued.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  task.abort();
  // Lets the abort take effect on the caller's side while the job is still blocked.
  testing::settle(ctx);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::drive(ctx, task).has_value());
  // Waits for the pool's work to end, so finished and the call count are final when checked.
  pool.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(fake->count("heal_empty_imap_cursors"), 1u);
}

// persist_batch: one job, the delta and documents built from the same batch, the contacts
// drained only when the batch was stored.
TEST(PersistBatch, StoresTheBatchAndReportsWhoseContactsChanged) {
  using core::FolderRole;
  using store_writer::build_fts_docs;
  using store_writer::build_store_delta;
  core::ThreadHeader h;
  h.thread_id = {"t1"};
  h.account_id = {"acct"};
  h.labels = {FolderRole::Kind::Inbox};
  core::SyncBatch batch;
  batch.added = {h};
  core::Message m;
  m.message_id = {"m1"};
  m.thread_id = {"t1"};
  boost::asio::io_context ctx;
  auto owned = std::make_unique<testing::FakeMailStore>();
  auto* fake = owned.get();
  StoreWriter writer(std::make_shared<GuardedStore>(std::move(owned)),
                     core::BlockingPool(ctx.get_executor()));
  m.body_text = "hello";

  fake->mark_contacts_changed("acct");
  // The result has three layers: the run finished, the task didn't fail, and the store accepted
  // the batch. That is why the ids are reached with three dereferences.
  auto stored = testing::run_now(
      ctx, writer.persist_batch(FolderRole::Kind::Inbox, {"acct"}, "INBOX", batch, {m}));
  ASSERT_TRUE(stored && stored->has_value() && (*stored)->has_value());
  EXPECT_EQ(***stored, std::vector<core::AccountId>{{"acct"}});
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"apply_delta", "drain_contacts_changed"}));
  auto [delta, docs] =
      fake->args_of<store::StoreDelta, std::vector<std::pair<core::ThreadId, store::FtsDoc>>>(
          "apply_delta");
  // Rebuilds the delta from the same inputs, so any argument dropped or altered on the way to the
  // store shows up as a difference.
  EXPECT_EQ(delta, build_store_delta({"acct"}, "INBOX", FolderRole::Kind::Inbox, batch, {m}));
  EXPECT_EQ(docs, build_fts_docs(batch));
  // The body is the store's to take from the delta's messages: not copied into the document.
  EXPECT_EQ(docs[0].second.body, "");

  // A failed batch stores nothing and leaves another writer's marks for their reporter.
  fake->mark_contacts_changed("imported");
  fake->fail_next("apply_delta", store::StoreError::sqlite("disk full"));
  auto failed =
      testing::run_now(ctx, writer.persist_batch(std::nullopt, {"acct"}, "INBOX", batch, {}));
  ASSERT_TRUE(failed && failed->has_value());
  ASSERT_FALSE((*failed)->has_value());
  EXPECT_EQ((*failed)->error(), store::StoreError::sqlite("disk full"));
  // The one drain is from the first, stored batch; the failed one added none. That drain also took
  // the "acct" mark, which leaves just "imported" pending.
  EXPECT_EQ(fake->count("drain_contacts_changed"), 1u);
  EXPECT_EQ(fake->pending_contacts_changed(), std::vector<std::string>{"imported"});
}

}  // namespace
}  // namespace orlin::writer
