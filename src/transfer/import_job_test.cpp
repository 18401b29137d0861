/*
 * Runs import jobs against a real store in a temporary directory and compares the events they
 * emit. Two tests call the job body directly on the test's thread, which fixes the order of events
 * without a pool. The third goes through the handle map and a one-thread pool, and joins the pool
 * before it looks at what the job did.
 */
#include "transfer/import_job.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "transfer/checkpoint.h"
#include "transfer/test_support.h"

namespace orlin::transfer {
namespace {

namespace ev = core::engine_event;
using core::ImportPhaseWire;
using testing::TempDir;
using testing::write_file;

// Events recorded from any thread.
struct Recorder {
  // The emitter captures `this`, so the recorder must outlive every job that was given one.
  EventEmitter emitter() {
    return [this](core::EngineEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  // Reads without taking the lock, so call it only when no job can still emit.
  std::vector<ev::ImportProgress> progress() const {
    std::vector<ev::ImportProgress> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<ev::ImportProgress>(&e)) out.push_back(*p);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<core::EngineEvent> events;
};

// Each message gets an id of its own, `<j0@x>`, `<j1@x>` and so on, so that no two in the file are
// identical.
std::string mbox_of(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "From x@example.org Tue Dec  1 10:00:00 2026\n" +
           testing::message("<j" + std::to_string(i) + "@x>", "s", "b") + "\n";
  }
  return out;
}

class ImportJobTest : public ::testing::Test {
 protected:
  ImportJobTest() : store_(std::make_shared<MutexImportStore>(testing::open_store(db_))) {}

  // Builds by hand the request that `spawn_import` would make, with the cancel flag within the
  // test's reach.
  ImportRequest request(const fs::path& source) {
    ImportRequest r;
    r.account_id = "acct";
    r.source = source;
    r.checkpoint_path = checkpoint_path_for(dir_.file("cp"), "acct", source.string());
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }

  // The order of these members matters: `db_` is built from `dir_`, and the constructor opens
  // `store_` on `db_`. Destruction runs backwards, so the fixture lets go of the store before the
  // directory.
  TempDir dir_;
  fs::path db_ = dir_.file("mail.sqlite");
  std::shared_ptr<MutexImportStore> store_;
};

TEST_F(ImportJobTest, ThrottleLetsThroughPhasesAndEvery250Messages) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(1000));
  Recorder rec;
  // With the clock standing still, the time since the last event stays 0 and the interval rule
  // never applies; only phase changes and message counts let a report through.
  const auto frozen = ImportClock::now();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  run_import_job(request(src), store_, rec.emitter(), 5, finished,
                 ImportProgressThrottle([frozen] { return frozen; }));
  EXPECT_TRUE(finished->load());
  struct Want {
    ImportPhaseWire phase;
    std::uint64_t done;
  };
  // The first report and the change to Parsing pass at 0 messages, and the change to Committing
  // passes at 1. From there each event is 250 further on: 251, 501, 751; the next would be 1001,
  // past the end. Done comes twice, once from the runner as a phase change and once from the job
  // itself, past the throttle.
  const std::vector<Want> want = {
      {ImportPhaseWire::Detecting, 0},    {ImportPhaseWire::Parsing, 0},
      {ImportPhaseWire::Committing, 1},   {ImportPhaseWire::Committing, 251},
      {ImportPhaseWire::Committing, 501}, {ImportPhaseWire::Committing, 751},
      {ImportPhaseWire::Done, 1000},      {ImportPhaseWire::Done, 1000},
  };
  const auto got = rec.progress();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].phase, want[i].phase);
    EXPECT_EQ(got[i].messages_done, want[i].done);
    EXPECT_EQ(got[i].request_id, 5u);
  }
  EXPECT_EQ(got.back().imported, 1000u);
  EXPECT_EQ(std::get<ev::TaskResult>(rec.events.back()), (ev::TaskResult{5, true, std::nullopt}));
  // Storing the messages taught the store their senders.
  bool contacts = false;
  for (const auto& e : rec.events) contacts |= std::holds_alternative<ev::ContactsChanged>(e);
  EXPECT_TRUE(contacts);
  // The path is pasted in unescaped, so it must hold no character that JSON escapes. There is no
  // `error` key, as the import had no error to report.
  EXPECT_EQ(core::to_json(core::EngineEvent(got.back())),
            R"({"event":"import_progress","request_id":5,"account_id":"acct","phase":"done",)"
            R"("messages_done":1000,"messages_total":1000,"imported":1000,"skipped":0,"failed":0,)"
            R"("current_file":")" +
                src.string() + R"(","bytes_done":)" + std::to_string(fs::file_size(src)) +
                R"(,"bytes_total":)" + std::to_string(fs::file_size(src)) + R"(,"eta_secs":0})");
}

// The flag is set before the job starts, so the first case ends before it stores a message. The
// second fails when the source is looked up, after the Detecting report.
TEST_F(ImportJobTest, CancelledAndFailedJobsEndWithTheirText) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(3));
  struct Case {
    const char* name;
    fs::path source;
    bool cancel;
    ImportPhaseWire phase;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", src, true, ImportPhaseWire::Cancelled, "import cancelled"},
      {"missing", dir_.file("none.mbox"), false, ImportPhaseWire::Failed,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto req = request(c.source);
    req.cancel->store(c.cancel);
    // A null `finished` is allowed: the job then has no handle to mark. The real clock is in use
    // here, so only the closing events are compared.
    run_import_job(req, store_, rec.emitter(), 8, nullptr);
    // Stops the test here if the closing pair is absent, since `back()` on an empty vector is
    // undefined.
    ASSERT_GE(rec.events.size(), 2u);
    const auto last = rec.progress().back();
    EXPECT_EQ(last.phase, c.phase);
    EXPECT_EQ(last.error, c.error);
    EXPECT_EQ(std::get<ev::TaskResult>(rec.events.back()), (ev::TaskResult{8, false, c.error}));
  }
}

TEST_F(ImportJobTest, SpawnAndCancelAnswerOncePerRequest) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(5));
  ImportHandles handles;
  Recorder rec;
  // A job that is still running refuses a second one, and can be cancelled.
  auto running = std::make_shared<std::atomic<bool>>(false);
  // No job stands behind this handle; the test plays its part through `running`. The three answers
  // below are therefore emitted on this thread and can be read without joining the pool.
  handles["acct"] = ImportHandle{std::make_shared<std::atomic<bool>>(false), running};
  boost::asio::thread_pool pool(1);
  spawn_import(handles, store_, rec.emitter(), core::BlockingPool(pool.get_executor()), db_, 1,
               "acct", src.string());
  cancel_import(handles, rec.emitter(), 2, "acct");
  // The refused start left the planted handle in place, so the cancel reached its flag.
  EXPECT_TRUE(handles["acct"].cancel->load());
  cancel_import(handles, rec.emitter(), 3, "other");
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(
      std::get<ev::TaskResult>(rec.events[0]),
      (ev::TaskResult{1, false, "an import is already running for account acct; cancel it first"}));
  EXPECT_EQ(std::get<ev::TaskResult>(rec.events[1]), (ev::TaskResult{2, true, std::nullopt}));
  EXPECT_EQ(std::get<ev::TaskResult>(rec.events[2]),
            (ev::TaskResult{3, false, "no import is running for account other"}));

  // Once finished, the same command starts a new job, answered when it ends.
  running->store(true);
  rec.events.clear();
  // The new job gets a fresh cancel flag, so the cancel sent to the earlier handle does not stop
  // it.
  spawn_import(handles, store_, rec.emitter(), core::BlockingPool(pool.get_executor()), db_, 4,
               "acct", src.string());
  // Waits for the posted job to end; before that, reading the events would race with it. The pool
  // runs nothing after this, which the last case does not need, as it is refused before the post.
  pool.join();
  EXPECT_FALSE(handles["acct"].is_running());
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(std::get<ev::TaskResult>(rec.events.back()), (ev::TaskResult{4, true, std::nullopt}));
  // The checkpoint directory sits beside the database, which the fixture puts directly in `dir_`.
  // The modes give access to the owner alone.
  const fs::path cp_dir = dir_.path() / "import-checkpoints";
  EXPECT_EQ(testing::file_mode(cp_dir), 0700u);
  EXPECT_EQ(testing::file_mode(checkpoint_path_for(cp_dir, "acct", src.string())), 0600u);

  // A checkpoint directory that cannot be made refuses the job before it starts.
  write_file(dir_.file("file"), "x");
  rec.events.clear();
  // The database path has a regular file as its parent, so no directory can be made beside it.
  spawn_import(handles, store_, rec.emitter(), core::BlockingPool(pool.get_executor()),
               dir_.file("file") / "mail.sqlite", 6, "acct2", src.string());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(std::get<ev::TaskResult>(rec.events[0]),
            (ev::TaskResult{6, false,
                            "import checkpoint directory unavailable at \"" +
                                (dir_.file("file") / "import-checkpoints").string() +
                                "\": Not a directory (os error 20)"}));
  // No handle is left behind, so a later start for this account is not taken for a second one.
  // `contains` is used because `handles["acct2"]` would itself add the entry.
  EXPECT_FALSE(handles.contains("acct2"));
}

}  // namespace
}  // namespace orlin::transfer
