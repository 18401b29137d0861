/*
 * Drives the checkpoint task on a manual clock and checks which checkpoints ran and which lines
 * were logged. The pool is built on the same io_context as the task, so settling that context lets
 * a pass run to its end, and advance moves the clock before settling. Checkpoints are answered by
 * a fake store, a script, or a real WAL database in a temporary directory. The tasks refer to
 * locals of the test, so a task that is still looping is aborted and the context settled before
 * those locals go away.
 */
#include "daemon/wal_maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "store/db.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_mail_store.h"

namespace orlin::daemon::wal_maintenance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::StoreError;
using store::StoreResult;
using store::WalCheckpointMode;
using store::WalCheckpointReport;

// A literal of its own, 64 * 1024 * 1024, so a changed kTruncateAboveBytes makes the boundary
// cases below fail.
constexpr std::uint64_t k64MiB = 67'108'864;

// Builds a checkpoint answer. A busy one has folded back 4 of its 10 frames, and these are the
// numbers the expected busy line prints.
WalCheckpointReport report(WalCheckpointMode mode, std::optional<std::uint64_t> wal_bytes,
                           bool busy = false) {
  WalCheckpointReport r;
  r.mode = mode;
  r.wal_bytes = wal_bytes;
  r.busy = busy;
  r.log_frames = 10;
  r.checkpointed_frames = busy ? 4 : 10;
  return r;
}

// Captures the lines written to standard error.
using testing::CapturedLog;

// A maintenance connection that answers from a script and records the modes it ran.
struct ScriptedConnection {
  std::vector<StoreResult<WalCheckpointReport>> answers;
  std::vector<WalCheckpointMode> modes;
  // Index of the next answer; it moves on with each call whatever the mode, so answers must be
  // listed in the order the schedule asks for them.
  std::size_t next = 0;

  MaintenanceCheckpoint checkpoint() {
    // Captures this, because run_on copies the function for each checkpoint and the copies must
    // share one position in the script. The struct therefore has to stay in place while a task can
    // still call it.
    return [this](WalCheckpointMode mode) -> StoreResult<WalCheckpointReport> {
      modes.push_back(mode);
      if (next < answers.size()) return answers[next++];
      // Past the end of the script a checkpoint succeeds with an empty log, which starts no
      // truncation and logs nothing.
      return report(mode, 0);
    };
  }
};

class WalMaintenanceTest : public ::testing::Test {
 protected:
  core::BlockingPool pool() { return core::BlockingPool(ctx_.get_executor()); }
  // Settling after the clock has moved lets a task whose sleep is over run its next pass before
  // the test looks at the results.
  void advance(core::Clock::Duration d) {
    clock_.advance(d);
    testing::settle(ctx_);
  }

  CapturedLog log_;
  core::ManualClock clock_;  // outlives the context
  asio::io_context ctx_;
};

TEST_F(WalMaintenanceTest, WithoutMaintenanceConnectionPassesRunUnderTheStoreLockEvery30s) {
  auto owned = std::make_unique<testing::FakeMailStore>();
  // Ownership moves into the GuardedStore below; the raw pointer stays usable for as long as
  // writer keeps that store alive.
  auto* fake = owned.get();
  writer::StoreWriter writer(std::make_shared<writer::GuardedStore>(std::move(owned)), pool());
  auto task = core::spawn(ctx_.get_executor(), run(writer, clock_));
  testing::settle(ctx_);
  EXPECT_EQ(log_.take(),
            std::vector<std::string>{"orlin-mail-engined: wal: no maintenance "
                                     "connection; checkpointing under the store lock"});
  // The takeover has to come first, and the first checkpoint follows without the clock having
  // moved.
  EXPECT_EQ(fake->ops(),
            (std::vector<std::string>{"take_over_wal_checkpointing", "checkpoint_wal"}));
  EXPECT_EQ(std::get<0>(fake->args_of<WalCheckpointMode>("checkpoint_wal")),
            WalCheckpointMode::Passive);
  // 29 s is one short of the interval, so the count stays at 1; the next second completes it and
  // the count becomes 2.
  advance(29s);
  EXPECT_EQ(fake->count("checkpoint_wal"), 1u);
  advance(1s);
  EXPECT_EQ(fake->count("checkpoint_wal"), 2u);
  advance(30s);
  EXPECT_EQ(fake->count("checkpoint_wal"), 3u);
  // The fallback line belongs to the start of the task and is not repeated by later passes.
  EXPECT_TRUE(log_.take().empty());
  task.abort();
  testing::settle(ctx_);
}

TEST_F(WalMaintenanceTest, TruncatesRightAfterAPassThatLeavesMoreThan64MiB) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> wal_bytes;
    std::vector<WalCheckpointMode> want;
  };
  const Case cases[] = {
      {"exactly 64 MiB", k64MiB, {WalCheckpointMode::Passive}},
      {"one byte more", k64MiB + 1, {WalCheckpointMode::Passive, WalCheckpointMode::Truncate}},
      {"size unknown", std::nullopt, {WalCheckpointMode::Passive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnection conn;
    // Where no truncation follows, the second answer is used up by the next passive pass. It
    // reports 0 bytes, so that pass starts no truncation either.
    conn.answers = {report(WalCheckpointMode::Passive, c.wal_bytes),
                    report(WalCheckpointMode::Truncate, 0)};
    auto task = core::spawn(ctx_.get_executor(), run_on(conn.checkpoint(), pool(), clock_));
    testing::settle(ctx_);
    EXPECT_EQ(conn.modes, c.want);
    // The next pass is a fixed 30 s after the end of this one.
    advance(30s);
    // One more checkpoint than before: two in total when the first pass did not truncate, three
    // when it did.
    EXPECT_EQ(conn.modes.size(), c.want.size() + 1);
    EXPECT_EQ(conn.modes.back(), WalCheckpointMode::Passive);
    task.abort();
    testing::settle(ctx_);
  }
  EXPECT_TRUE(log_.take().empty());
}

// Three passes stay blocked and the fourth gets through, yet only two lines may appear. The
// passive answers are marked busy as well in the first three passes, which shows that they do not
// add a line.
TEST_F(WalMaintenanceTest, ABusyEpisodeIsReportedOnceAndItsEndOnce) {
  ScriptedConnection conn;
  const auto big = k64MiB + 100;
  for (int i = 0; i < 3; ++i) {
    conn.answers.push_back(report(WalCheckpointMode::Passive, big, /*busy=*/true));
    conn.answers.push_back(report(WalCheckpointMode::Truncate, big, /*busy=*/true));
  }
  conn.answers.push_back(report(WalCheckpointMode::Passive, big));
  conn.answers.push_back(report(WalCheckpointMode::Truncate, 0));
  auto task = core::spawn(ctx_.get_executor(), run_on(conn.checkpoint(), pool(), clock_));
  testing::settle(ctx_);
  for (int i = 0; i < 3; ++i) advance(30s);
  // The pass at the start and the three after each 30 s make four, each with a passive and a
  // truncating checkpoint as 67108964 bytes is over the limit.
  EXPECT_EQ(conn.modes.size(), 8u);
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{
                "orlin-mail-engined: wal: checkpoint busy (a reader holds a snapshot) \u2014 "
                "log=10 checkpointed=4 wal_bytes=67108964; will retry in 30 s",
                "orlin-mail-engined: wal: checkpoint recovered \u2014 wal_bytes=0"}));
  task.abort();
  testing::settle(ctx_);
}

// Feeds one log a sequence in which each step depends on the flag left by the one before, so the
// order of the steps matters. A busy passive report opens no episode, and one that is not busy
// closes none.
TEST(WalCheckpointLog, OnlyTruncatingCheckpointsCount) {
  struct Step {
    WalCheckpointReport report;
    std::optional<std::string> line;
    bool busy_reported;
  };
  WalCheckpointReport negative = report(WalCheckpointMode::Truncate, std::nullopt, true);
  // Negative frame counts are printed as they come, and a missing size as none.
  negative.log_frames = -1;
  negative.checkpointed_frames = -1;
  const Step steps[] = {
      {report(WalCheckpointMode::Passive, 5, true), std::nullopt, false},
      {report(WalCheckpointMode::Truncate, 7, false), std::nullopt, false},
      {negative,
       "wal: checkpoint busy (a reader holds a snapshot) \u2014 log=-1 checkpointed=-1 "
       "wal_bytes=none; will retry in 30 s",
       true},
      {report(WalCheckpointMode::Truncate, 7, true), std::nullopt, true},
      {report(WalCheckpointMode::Passive, 7, false), std::nullopt, true},
      {report(WalCheckpointMode::Truncate, std::nullopt, false),
       "wal: checkpoint recovered \u2014 wal_bytes=none", false},
      {report(WalCheckpointMode::Truncate, 0, false), std::nullopt, false},
  };
  WalCheckpointLog log;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.observe(steps[i].report), steps[i].line);
    EXPECT_EQ(log.busy_reported(), steps[i].busy_reported);
  }
}

TEST_F(WalMaintenanceTest, AStoreWithoutALogStopsTheTaskAfterOneLine) {
  ScriptedConnection conn;
  // The error is recognised by its text, so the script uses the store's own constant.
  conn.answers = {fail(StoreError::schema(std::string(store::kWalUnsupportedText)))};
  auto task = core::spawn(ctx_.get_executor(), run_on(conn.checkpoint(), pool(), clock_));
  auto done = testing::settle(ctx_, task);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  // Nothing waits on the clock, so the task has really returned and is not sleeping until another
  // pass.
  EXPECT_EQ(clock_.pending_sleepers(), 0u);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"orlin-mail-engined: wal: checkpoint_wal: this "
                                                  "store has no WAL; checkpoint maintenance "
                                                  "stopped"});
  EXPECT_EQ(conn.modes.size(), 1u);
}

// A first checkpoint fails, by an error value or by an exception, and the next one comes 30 s
// later as usual. The exception must be turned into an error on the pool thread; otherwise it
// would end the task and there would be no second call.
TEST_F(WalMaintenanceTest, FailedPassesAreReportedAndTheScheduleGoesOn) {
  struct Case {
    std::string name;
    std::function<StoreResult<WalCheckpointReport>(WalCheckpointMode)> first;
    std::string line;
  };
  const Case cases[] = {
      {"a store error",
       [](WalCheckpointMode) -> StoreResult<WalCheckpointReport> {
         return fail(StoreError::sqlite("database is locked"));
       },
       "orlin-mail-engined: wal: checkpoint Passive failed: sqlite error: database is locked"},
      {"the checkpoint thread ends abnormally",
       [](WalCheckpointMode) -> StoreResult<WalCheckpointReport> {
         throw std::runtime_error("boom");
       },
       "orlin-mail-engined: wal: checkpoint Passive failed: sqlite error: wal checkpoint thread "
       "ended abnormally: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Captures by reference, so the copies that run_on makes count in the same variable. The first
    // call fails and later ones report an empty log.
    MaintenanceCheckpoint conn = [&](WalCheckpointMode mode) {
      return ++calls == 1 ? c.first(mode) : StoreResult<WalCheckpointReport>(report(mode, 0));
    };
    auto task = core::spawn(ctx_.get_executor(), run_on(conn, pool(), clock_));
    testing::settle(ctx_);
    EXPECT_EQ(log_.take(), std::vector<std::string>{c.line});
    advance(30s);
    // The failed pass was not followed by a truncation, which would have made this 3.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log_.take().empty());
    task.abort();
    testing::settle(ctx_);
  }
}

// The real maintenance connection of a WAL database: taken over from the store, checkpoints
// run on it without a word on standard error.
TEST_F(WalMaintenanceTest, TakesOverTheStoresMaintenanceConnection) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's database.
  const fs::path dir = fs::temp_directory_path() / ("orlin-wal-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "db.sqlite").string();
  {
    // The enclosing block destroys the store objects before remove_all deletes the directory under
    // them.
    auto conn = store::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    // WAL mode is stored in the database file, so the connection opened next finds it in force.
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    auto maintenance = store::Connection::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(maintenance.has_value());
    auto owned = std::make_unique<testing::FakeMailStore>();
    auto* fake = owned.get();
    fake->answer(
        "take_over_wal_checkpointing",
        std::optional<store::WalMaintenance>(store::WalMaintenance(std::move(*maintenance))));
    writer::StoreWriter writer(std::make_shared<writer::GuardedStore>(std::move(owned)), pool());
    auto task = core::spawn(ctx_.get_executor(), run(writer, clock_));
    testing::settle(ctx_);
    // The store sees the takeover and no checkpoint, although the first pass has already run.
    EXPECT_EQ(fake->ops(), std::vector<std::string>{"take_over_wal_checkpointing"});
    EXPECT_EQ(clock_.pending_sleepers(), 1u);  // waiting for the next pass
    advance(30s);
    EXPECT_EQ(fake->count("checkpoint_wal"), 0u);  // never under the store lock
    EXPECT_TRUE(log_.take().empty());
    task.abort();
    testing::settle(ctx_);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orlin::daemon::wal_maintenance
