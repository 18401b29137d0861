/*
 * Exercises the daemon's command path at three depths: the frame reader with a scripted input and
 * a recording handler, the command shell over an engine on a fake store, and the whole serve loop
 * writing to an in-memory output. Results are checked as JSON events, log lines, queue rows and
 * calls that reached the store. The tests drive the coroutines themselves on an io_context, and a
 * manual clock makes the shutdown limit pass when a test moves it. Tests that block a pool thread
 * or the store release it on the way out, before the engine is destroyed.
 */
#include "daemon/serve.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "store/mail_records.h"
#include "store/send_journal.h"
#include "store/store_key.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_mail_provider.h"
#include "testing/fake_mail_store.h"
#include "testing/net_peers.h"
#include "writer/codec.h"

namespace orlin::daemon {
namespace {

namespace asio = boost::asio;
namespace ev = core::engine_event;

using testing::CapturedLog;

// Dereferences the encoder's result without a check, so it suits the small payloads used here,
// which encode without an error.
std::string frame_of(std::string_view payload) { return *writer::encode_frame(payload); }

// Hands out scripted chunks, then the end of input (or an error), and logs each read.
struct ScriptedInput final : ByteInput {
  // Each element feeds one or more reads. An empty string must not be put here: it would yield a
  // read of 0 bytes, which means the end of input.
  std::deque<std::string> chunks;
  // Returned once the chunks are used up, in place of the 0 that marks a clean end.
  std::optional<std::error_code> error_at_end;
  // Not owned; null logs nothing. Sharing it with the handler puts reads and handlings into one
  // sequence.
  std::vector<std::string>* log = nullptr;

  asio::awaitable<Result<std::size_t, std::error_code>> read_some(std::span<char> buf) override {
    if (log) log->push_back("read");
    if (chunks.empty()) {
      if (error_at_end) co_return fail(*error_at_end);
      co_return std::size_t{0};
    }
    std::string& c = chunks.front();
    // A chunk longer than the buffer is spread over several reads: 10000 bytes against a buffer of
    // 8192 give 8192 now and the remaining 1808 on the next read.
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    // Dropped as soon as it is drained, since an empty front would make the next read look like
    // the end of input while chunks are still waiting.
    if (c.empty()) chunks.pop_front();
    co_return n;
  }
};

// Records payloads; each handling yields to the loop once in the middle, so that overlap
// between two handlings would show in the log.
struct RecordingHandler final : CommandHandler {
  std::vector<std::string> payloads;
  std::vector<std::string>* log = nullptr;

  asio::awaitable<void> handle_payload(std::string payload) override {
    if (log) log->push_back("begin " + payload);
    // Posting to its own executor suspends the coroutine here, so anything else that is ready runs
    // before the second half.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (log) log->push_back("end " + payload);
    // Stored after the suspension, so a handling that is cut off halfway leaves no payload behind.
    payloads.push_back(std::move(payload));
  }
};

// Lets a job the test holds go, once, and then waits for the pool it ran on (when there is
// one), however the test ends.
struct ReleaseOnExit {
  // Not owned: the promise has to be declared before this guard so that it is still there when the
  // destructor sets it.
  std::promise<void>& release;
  asio::thread_pool* pool = nullptr;
  bool released = false;
  void now() {
    // The destructor calls this again after an explicit call, and setting a promise twice throws,
    // so the flag lets the first call alone through.
    if (!std::exchange(released, true)) release.set_value();
  }
  // Releasing comes first because a job still waiting on the future would keep `join` from
  // returning. Locals go in reverse order, so the guard must be declared after everything the held
  // job touches.
  ~ReleaseOnExit() {
    now();
    if (pool) pool->join();
  }
};

// Runs the reader to its end on a context of its own. When it does not end with a value the result
// is -1, which equals neither of the statuses 0 and 1 that the tests expect.
int read_all(ScriptedInput& in, RecordingHandler& handler) {
  asio::io_context io;
  auto outcome = testing::run_now(io, read_frames(in, handler));
  EXPECT_TRUE(outcome && outcome->has_value());
  return outcome && *outcome ? **outcome : -1;
}

// Shows that frame boundaries do not depend on read boundaries: a chunk size of k puts the first
// cut after byte k, so over the whole loop a cut falls at each position, inside lengths, payloads
// and terminators alike.
TEST(ReadFrames, PayloadsSurviveEverySplitOfTheInput) {
  // The empty payload must still reach the handler, and the last one contains a newline, the same
  // byte that ends a frame, so the reader has to go by the length. That string needs its explicit
  // size of 3 because it holds a NUL.
  const std::vector<std::string> payloads = {R"({"command":"list_accounts","request_id":1})", "",
                                             std::string("\n\0x", 3)};
  std::string stream;
  for (const auto& p : payloads) stream += frame_of(p);
  // Runs from one byte per read up to the whole stream in a single read.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    ScriptedInput in;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
      in.chunks.push_back(stream.substr(i, chunk));
    RecordingHandler handler;
    EXPECT_EQ(read_all(in, handler), 0);
    EXPECT_EQ(handler.payloads, payloads);
  }
}

// The first chunk carries two frames, so "begin b" has to follow "end a" with no read between
// them. A reader that started the next payload during the handler's pause would log "begin b"
// before "end a".
TEST(ReadFrames, OneCommandAtATimeAndBufferedFramesBeforeTheNextRead) {
  std::vector<std::string> log;
  ScriptedInput in;
  in.log = &log;
  in.chunks = {frame_of("a") + frame_of("b"), frame_of("c")};
  RecordingHandler handler;
  handler.log = &log;
  EXPECT_EQ(read_all(in, handler), 0);
  // Two chunks take three reads: the third returns 0 and ends the loop.
  EXPECT_EQ(log, (std::vector<std::string>{"read", "begin a", "end a", "begin b", "end b", "read",
                                           "begin c", "end c", "read"}));
}

// Tells the clean end (status 0, nothing logged) from the three failures (status 1 and one log
// line). In each case the frames completed before the end are still handled.
TEST(ReadFrames, HowTheLoopEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::error_code> error;
    int status;
    std::vector<std::string> payloads;
    // The complete expected log, so an unexpected extra line fails the case too.
    std::vector<std::string> lines;
  };
  std::string bad_terminator = frame_of("b");
  // Overwrites the last byte of a valid frame. The length stays right, so the damage shows at the
  // terminator and "b" is not handed over although all of it arrived.
  bad_terminator.back() = '\xff';
  // The cut-off frame announces a length of 9 and brings three payload bytes, which are dropped.
  // The oversize length of four 0xff bytes is 4294967295, far above 67108864; "a" in front of it
  // is handled, while "z" behind it is not, as the reader stops at the first corrupt length.
  const Case cases[] = {
      {"end of input inside a frame",
       {frame_of("a"), std::string("\0\0\0\x09{\"x", 7)},
       std::nullopt,
       0,
       {"a"},
       {}},
      {"oversize length",
       {frame_of("a") + std::string("\xff\xff\xff\xff", 4) + frame_of("z")},
       std::nullopt,
       1,
       {"a"},
       {"orlin-mail-engined: framing error, exiting: frame length 4294967295 exceeds "
        "MAX_FRAME_LEN 67108864 \u2014 stream corrupt"}},
      {"bad terminator",
       {bad_terminator},
       std::nullopt,
       1,
       {},
       {"orlin-mail-engined: framing error, exiting: expected 0x0A frame terminator, found "
        "0xff \u2014 stream corrupt"}},
      {"read error",
       {frame_of("a")},
       std::make_error_code(std::errc::io_error),
       1,
       {"a"},
       {"orlin-mail-engined: stdin read error, exiting: " +
        std::make_error_code(std::errc::io_error).message()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of one from counting in the next.
    CapturedLog log;
    ScriptedInput in;
    in.chunks.assign(c.chunks.begin(), c.chunks.end());
    // Takes effect after the last chunk, so in the read error case "a" is handled before the
    // failure is seen.
    in.error_at_end = c.error;
    RecordingHandler handler;
    EXPECT_EQ(read_all(in, handler), c.status);
    EXPECT_EQ(handler.payloads, c.payloads);
    EXPECT_EQ(log.lines, c.lines);
  }
}

// Authentication and certificate errors map by their kind alone. Network and remote errors are
// both searched for the prefix "tls handshake failed:", colon included, and otherwise become
// Connect and Protocol. The unsupported and invalid-cursor errors end up as Protocol as well.
TEST(ShellAnswers, IncomingFailureKindReadsTheKindAndTheTlsPrefix) {
  using core::ProbeFailure;
  using core::ProviderError;
  struct Case {
    ProviderError error;
    ProbeFailure kind;
  };
  Case cases[] = {
      {ProviderError::auth("bad password"), ProbeFailure::Auth},
      {ProviderError::network("tls handshake failed: alert 40"), ProbeFailure::Tls},
      {ProviderError::network("tls handshake failed"), ProbeFailure::Connect},  // no colon
      {ProviderError::network("connection refused"), ProbeFailure::Connect},
      {ProviderError::remote("tls handshake failed: x"), ProbeFailure::Tls},
      {ProviderError::remote("BAD command"), ProbeFailure::Protocol},
      {ProviderError::certificate("unknown issuer"), ProbeFailure::Certificate},
      {ProviderError::unsupported("no backend"), ProbeFailure::Protocol},
      {ProviderError::cursor_invalid(), ProbeFailure::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.diagnostic());
    EXPECT_EQ(account::incoming_failure_kind(c.error), c.kind);
  }
}

// ---------------------------------------------------------------------------------------
// The command handling of this build, over an engine on a fake store.

class ShellTest : public ::testing::Test {
 protected:
  // Builds the shell bottom up: fake store, engine, queue, then the shell that refers to them. No
  // account task is started here, which is why commands to a stored account can answer that it is
  // not running.
  void SetUp() override {
    auto fake = std::make_unique<testing::FakeMailStore>();
    // Taken before ownership moves to the engine, so that tests can go on scripting the store and
    // counting its calls.
    store_ = fake.get();
    // Has to be scripted before the engine opens, since that is when the two accounts become known
    // to it.
    store_->answer("list_accounts", store::StoreResult<std::vector<store::AccountRecord>>(
                                        std::vector<store::AccountRecord>{
                                            {"acct-1", "ann@example.com", "Ann", 1},
                                            {"acct-2", "bob@example.com", std::nullopt, 2}}));
    // The blocking pool uses the test's own context, so store calls run on the thread that drives
    // `io_` and nothing happens between two runs of it.
    EngineServices services{core::BlockingPool(io_.get_executor()), &clock_,
                            std::make_shared<UnavailableCalendarProbe>(), nullptr, nullptr};
    auto engine = testing::run_now(io_, Engine::open(std::move(fake), std::move(services)));
    ASSERT_TRUE(engine && engine->has_value() && (*engine)->has_value());
    // Unwraps the finished run, its value and the engine's own result; the assertion above has
    // checked all three layers.
    engine_ = std::move(***engine);
    auto queue = store::OpQueueStore::open_in_memory();
    ASSERT_TRUE(queue.has_value());
    state_.db_path = "/nowhere/mail.db";
    state_.queue = std::make_shared<account::OfflineOpQueue>(std::move(*queue), clock_);
    // Comes last because the shell keeps references to the engine, the factory and the state. No
    // pool for long jobs is given.
    shell_ = std::make_unique<ShellCommands>(
        ShellContext{*engine_, factory_, events_.sink, DaemonConfig{}, state_,
                     account::AppActivity::active(clock_), clock_, false, std::nullopt});
  }

  // Account tasks end before the context that runs them.
  void TearDown() override {
    // The shell is null when an assertion in `SetUp` failed, because the teardown runs in that
    // case too.
    if (shell_) (void)testing::run_now(io_, shell_->stop_all_accounts(kShutdownWaitLimit));
  }

  // Handles one payload to its end and returns what it emitted.
  std::vector<std::string> handle(std::string payload) {
    // Drains the channel after the handler ends. Events left over from an earlier step would be
    // returned as well, so tests that start an account task first empty the channel.
    auto done = testing::run_now(io_, shell_->handle_payload(std::move(payload)));
    EXPECT_TRUE(done && done->has_value()) << "the handler did not finish";
    std::vector<std::string> out;
    for (const auto& e : writer::take_queued(events_.receiver)) out.push_back(core::to_json(e));
    return out;
  }

  // Writes the row straight into the queue, without a command. A failed assertion returns from
  // this helper alone, and the calling test goes on.
  void queue_op(const std::string& account) {
    ASSERT_TRUE(state_.queue->lock()->insert_pending(
        store::NewOp{account, R"({"op":"archive","message_id":"m"})", "t", std::nullopt}));
  }
  // The result is dereferenced unchecked, so a queue that cannot be read is not reported as zero
  // rows.
  std::size_t live(const std::string& account) {
    return *state_.queue->lock()->live_count(account);
  }

  // The order of the fields matters: they are destroyed from the bottom up, so the shell goes
  // first, then the state and the engine, and the context and the clock they use go last.
  core::ManualClock clock_;
  asio::io_context io_;
  // Points into the store that the engine owns, and so is valid only while `engine_` lives.
  testing::FakeMailStore* store_ = nullptr;
  std::unique_ptr<Engine> engine_;
  writer::EventChannel events_ = writer::channel(io_.get_executor());
  BrokeringProviderFactory factory_{200, TokenStores{true, nullptr, {}, {}}, nullptr};
  DaemonState state_;
  std::unique_ptr<ShellCommands> shell_;
};

// With a usable request id, the outcome comes as a `task_result`. Without one, success is silent
// and some failures become a plain `error` event: an unknown account does, while a reconnect of a
// stored account that is not running stays silent.
TEST_F(ShellTest, NudgesAreAnsweredOnlyWhenTheObjectCarriesARequestId) {
  struct Case {
    std::string payload;
    std::vector<std::string> events;
  };
  // The cases run in this order on one shell, so settings carry over from one to the next. An id
  // of -1 or the string "10" counts as no id, and an array in place of an object gets no answer at
  // all.
  const Case cases[] = {
      {R"({"command":"reconnect","account_id":"nope","request_id":5})",
       {R"({"event":"task_result","request_id":5,"ok":false,"error":"reconnect: unknown account nope"})"}},
      {R"({"command":"reconnect","account_id":"nope"})",
       {R"({"event":"error","message":"reconnect: unknown account nope"})"}},
      {R"({"command":"reconnect","account_id":"acct-1","request_id":6})",
       {R"({"event":"task_result","request_id":6,"ok":false,"error":"reconnect: account acct-1 is not running"})"}},
      {R"({"command":"reconnect","account_id":"acct-1"})", {}},
      {R"(["reconnect","acct-1"])", {}},
      {R"({"command":"reconnect","account_id":"acct-1","request_id":-1})", {}},
      {R"({"command":"wake_account","account_id":"nope","request_id":7})",
       {R"({"event":"task_result","request_id":7,"ok":false,"error":"wake_account: unknown account nope"})"}},
      {R"({"command":"wake_account","account_id":"acct-2"})",
       {R"({"event":"error","message":"wake_account: unknown or inactive account acct-2"})"}},
      {R"({"command":"set_sync_frequency","seconds":30})", {}},
      {R"({"command":"set_sync_frequency","seconds":300,"request_id":8})",
       {R"({"event":"task_result","request_id":8,"ok":true,"error":null})"}},
      {R"({"command":"network_changed","request_id":9})",
       {R"({"event":"task_result","request_id":9,"ok":true,"error":null})"}},
      {R"({"command":"set_app_activity","active":false})", {}},
      {R"({"command":"set_app_activity","active":true,"request_id":"10"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(handle(c.payload), c.events);
  }
  // Of the 30 and 300 seconds set above, the later value stands.
  EXPECT_EQ(shell_->activity().sync_base_secs(), 300u);
  // The command that turned activity back on carried the unusable id "10". It got no answer but
  // still took effect.
  EXPECT_TRUE(shell_->activity().is_active());
}

// A rekey calls the store twice: once to move the rows, and once more to sweep up what was still
// written under the old id. The host hears that the old account is removed before it gets the
// result.
TEST_F(ShellTest, RekeyMovesRowsAndQueuedOpsThenForgetsTheOldId) {
  queue_op("acct-2");
  auto events = handle(
      R"({"command":"rekey_account","request_id":3,"from_account_id":"acct-2","to_account_id":"acct-1"})");
  EXPECT_EQ(events,
            (std::vector<std::string>{
                R"({"event":"account_state","account_id":"acct-2","state":{"state":"removed"}})",
                R"({"event":"task_result","request_id":3,"ok":true,"error":null})"}));
  EXPECT_EQ(store_->count("rekey_account"), 2u) << "the move and the sweep";
  // The operation queued for acct-2 now counts for acct-1, so it is moved and not dropped.
  EXPECT_EQ(live("acct-1"), 1u);
  EXPECT_EQ(live("acct-2"), 0u);
  EXPECT_FALSE(engine_->has_account("acct-2"));

  struct Case {
    std::string payload;
    std::string error;
  };
  // A blank id of one space counts as empty, and the target has to be a registered account.
  const Case refusals[] = {
      {R"({"command":"rekey_account","request_id":4,"from_account_id":" ","to_account_id":"acct-1"})",
       "rekey_account: needs two distinct non-empty account ids"},
      {R"({"command":"rekey_account","request_id":4,"from_account_id":"acct-1","to_account_id":"ghost"})",
       "rekey_account: target account 'ghost' is not registered"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(
        handle(c.payload),
        std::vector<std::string>{R"({"event":"task_result","request_id":4,"ok":false,"error":")" +
                                 c.error + R"("})"});
  }
  // Still the two calls of the successful rekey above.
  EXPECT_EQ(store_->count("rekey_account"), 2u) << "refusals touch no store";

  // The source "old" is not registered either, yet the command gets as far as the store: the check
  // applies to the target. The store's failure is passed on with the command's name in front.
  store_->fail_next("rekey_account", store::StoreError::sqlite("disk I/O error"));
  EXPECT_EQ(
      handle(
          R"({"command":"rekey_account","request_id":5,"from_account_id":"old","to_account_id":"acct-1"})"),
      std::vector<std::string>{
          R"({"event":"task_result","request_id":5,"ok":false,"error":"rekey_account: sqlite error: disk I/O error"})"});
}

// Two rows are queued so that the number in the log line is shown to be a count of the rows
// dropped.
TEST_F(ShellTest, RemovedAccountLosesItsQueuedOperations) {
  queue_op("acct-1");
  queue_op("acct-1");
  CapturedLog log;
  auto events = handle(R"({"command":"remove_account","request_id":2,"account_id":"acct-1"})");
  ASSERT_EQ(events.size(), 2u);
  // The result is the first of the two events; the content of the second is left open here.
  EXPECT_EQ(events[0], R"({"event":"task_result","request_id":2,"ok":true,"error":null})");
  EXPECT_EQ(live("acct-1"), 0u);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "orlin-mail-engined: dropped 2 queued offline op(s) for removed "
                           "account acct-1"});
}

// Resolved delivered, the draft's copies left in Drafts go as after an accepted replacement:
// a discard of the draft is queued for the account's task. A refused resolution queues
// nothing.
TEST_F(ShellTest, ASendResolvedDeliveredQueuesTheRemovalOfItsDraftCopies) {
  using Record = store::SendSubmissionRecord;
  // The handler looks the submission up in the store, so the record is scripted anew before each
  // request.
  const auto resolve = [&](const Record& record, int request) {
    store_->answer("get_submission", store::StoreResult<std::optional<Record>>(record));
    return handle(R"({"command":"resolve_send_submission","request_id":)" +
                  std::to_string(request) +
                  R"(,"account_id":"acct-1","draft_id":"d1","action":"delivered"})");
  };
  // Starts out as filed, which means the send already counts as delivered, so the first request is
  // refused.
  Record record{.draft_id = "d1",
                .account_id = "acct-1",
                .message_id_header = "<d1@example.com>",
                .filing_state = store::FilingState::Filed};
  auto refused = resolve(record, 2);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("is already marked delivered"), std::string::npos) << refused[0];
  EXPECT_EQ(live("acct-1"), 0u);

  // The same request on an unfiled record is accepted.
  record.filing_state = store::FilingState::Unfiled;
  EXPECT_EQ(
      resolve(record, 3),
      std::vector<std::string>{R"({"event":"task_result","request_id":3,"ok":true,"error":null})"});
  // One call for two requests: the refused one did not mark anything.
  EXPECT_EQ(store_->count("mark_filed"), 1u);
  auto rows = state_.queue->lock()->list_live("acct-1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Reads the task back from the stored JSON, so this also checks that the row can be decoded as
  // the account's task will need it.
  auto task = account::OfflineOpQueue::task_of(rows->front());
  ASSERT_TRUE(task);
  // Points into `task` and is null when the row holds another kind of task.
  const auto* discard = std::get_if<core::mail_task::DiscardDraft>(&*task);
  ASSERT_NE(discard, nullptr) << rows->front().task_json;
  EXPECT_EQ(discard->draft_id, "d1");
}

// An account task over a scripted provider, started as the shell starts an added account.
std::shared_ptr<testing::FakeMailProvider> start_task(asio::io_context& io, ShellCommands& shell,
                                                      core::ManualClock& clock,
                                                      const std::string& id) {
  // The returned pointer is the caller's own reference. Once the account's task and runtime have
  // let go of theirs, `use_count()` is 1, which the tests use as proof that the task is really
  // gone.
  auto provider = std::make_shared<testing::FakeMailProvider>(core::AccountId{id}, &clock);
  core::AccountSummary summary;
  summary.account_id = core::AccountId{id};
  summary.email = id + "@example.com";
  auto started = testing::run_now(io, shell.start_account(provider, summary, true));
  // A failure is recorded but the provider is returned all the same, since the assertions that
  // leave a function cannot be used in one that returns a value.
  EXPECT_TRUE(started && started->has_value());
  return provider;
}

// The removal has to wait for the request in service, so its order is: catalog answer, task
// stopped, account dropped from the engine, result sent.
TEST_F(ShellTest, RemovingABusyAccountWaitsForItsTaskToStop) {
  auto provider = start_task(io_, *shell_, clock_, "acct-1");
  (void)writer::take_queued(events_.receiver);
  // Makes the provider's next catalog call wait until it is released, which keeps the task busy.
  provider->hold_next("list_label_catalog");
  // The handler returns while the provider is still held: the request was passed to the account's
  // task, and its answer comes from there later.
  EXPECT_TRUE(
      handle(R"({"command":"list_label_catalog","request_id":3,"account_id":"acct-1"})").empty());
  ASSERT_TRUE(provider->held("list_label_catalog"))
      << "the task is busy with the catalog; calls: " << [&] {
           std::string ops;
           for (const auto& c : provider->call_log()) ops += c.op + " ";
           return ops;
         }();

  // Spawned instead of run to its end, because this handler cannot finish until the provider call
  // below is released.
  auto removal =
      core::spawn(io_.get_executor(),
                  shell_->handle_payload(
                      R"({"command":"remove_account","request_id":4,"account_id":"acct-1"})"));
  EXPECT_FALSE(testing::settle(io_, removal).has_value()) << "waits for the task to stop";
  // The account stays registered for as long as its task is running.
  EXPECT_TRUE(engine_->has_account("acct-1"));
  provider->release("list_label_catalog");
  ASSERT_TRUE(testing::settle(io_, removal).has_value());
  std::vector<std::string> out;
  for (const auto& e : writer::take_queued(events_.receiver)) out.push_back(core::to_json(e));
  // Gives the position of the first event with that prefix, or `out.size()` when there is none.
  auto pos = [&](std::string_view prefix) {
    return std::find_if(out.begin(), out.end(),
                        [&](const std::string& e) { return e.starts_with(prefix); }) -
           out.begin();
  };
  const auto catalog = pos(R"({"event":"label_catalog","request_id":3,)");
  const auto removed = pos(R"({"event":"task_result","request_id":4,"ok":true)");
  // Proves that the removal's result is present. With the comparison below, it also proves that
  // the catalog was found, since a missing one would have the position `out.size()`.
  ASSERT_LT(removed, static_cast<long>(out.size()));
  EXPECT_LT(catalog, removed) << "the request in service is answered before the task stops";
  EXPECT_TRUE(shell_->handles().empty());
  EXPECT_EQ(provider.use_count(), 1) << "the task and its runtime are gone";
}

// A request whose server never answers: the shutdown gives its task the wait limit, then
// aborts it, and the request answers itself before the shell lets go of the sink.
TEST_F(ShellTest, ShutdownAnswersTheRequestATaskIsStillServingAtTheWaitLimit) {
  auto provider = start_task(io_, *shell_, clock_, "acct-1");
  // A second account with nothing to do, to show that one stuck task does not keep the others from
  // being stopped and released.
  auto idle = start_task(io_, *shell_, clock_, "acct-2");
  (void)writer::take_queued(events_.receiver);
  // This call is not released in the test, so the task can end only by being aborted.
  provider->hold_next("execute_task");
  EXPECT_TRUE(handle(R"({"command":"execute_task","request_id":8,"account_id":"acct-1","task":)"
                     R"({"op":"save_draft","draft_id":"d1","rfc822":"Subject: x\r\n\r\nhi\r\n",)"
                     R"("from_identity":null}})")
                  .empty());
  ASSERT_TRUE(provider->held("execute_task"));
  // Queued behind the held one: nothing will serve it once the task is aborted.
  EXPECT_TRUE(handle(R"({"command":"execute_task","request_id":9,"account_id":"acct-1","task":)"
                     R"({"op":"save_draft","draft_id":"d2","rfc822":"Subject: y\r\n\r\nhi\r\n",)"
                     R"("from_identity":null}})")
                  .empty());

  // Spawned so that the test can move the clock while the shutdown waits.
  auto shutdown = core::spawn(io_.get_executor(), shell_->stop_all_accounts(kShutdownWaitLimit));
  EXPECT_FALSE(testing::settle(io_, shutdown).has_value()) << "the task has its time to finish";
  // The limit is 10 seconds: at 9 the shutdown is still waiting, and the one second added next
  // reaches the limit and lets it end.
  clock_.advance(kShutdownWaitLimit - std::chrono::seconds(1));
  EXPECT_FALSE(testing::settle(io_, shutdown).has_value());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::settle(io_, shutdown).has_value());

  std::vector<std::string> out;
  for (const auto& e : writer::take_queued(events_.receiver)) out.push_back(core::to_json(e));
  // Counting to exactly 1 rules out both a lost answer and a second one, for the request in
  // service here and for the queued one below.
  EXPECT_EQ(std::count(out.begin(), out.end(),
                       R"({"event":"task_result","request_id":8,"ok":false,"error":")" +
                           std::string(account::kGuardDroppedText) + R"("})"),
            1)
      << ::testing::PrintToString(out);
  EXPECT_EQ(std::count(out.begin(), out.end(),
                       R"({"event":"task_result","request_id":9,"ok":false,"error":")" +
                           std::string(account::kGuardDroppedText) + R"("})"),
            1)
      << ::testing::PrintToString(out);
  EXPECT_TRUE(shell_->handles().empty());
  EXPECT_EQ(provider.use_count(), 1) << "the aborted task and its runtime are gone";
  EXPECT_EQ(idle.use_count(), 1);
}

// A shell over an engine on a fake store whose calls run on `pool`, for the tests that hold a
// store call or a thread of the long-job lane and watch what is answered meanwhile. Made by
// `held_shell`; it stays where it was made, since the shell keeps references to its parts.
struct HeldShell {
  // Sets just the context and the channel. The engine, the queue and the shell are still empty
  // after this, so the methods below may be called only once `held_shell` has filled them in.
  explicit HeldShell(asio::io_context& context)
      : io(context), events(writer::channel(context.get_executor())) {}

  // Handles one frame to its end.
  bool handled(std::string payload) {
    // False when the handler did not finish or finished without a value.
    auto task = core::spawn(io.get_executor(), shell->handle_payload(std::move(payload)));
    auto done = testing::drive(io, task);
    return done && done->has_value();
  }
  // The events sent since the last call, as JSON.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& e : writer::take_queued(events.receiver)) out.push_back(core::to_json(e));
    return out;
  }
  // Runs the context for a while (20 turns of at most 5 ms), as long as a held call would
  // let a handler or a shutdown finish if it did not wait for it.
  void spin() {
    for (int i = 0; i < 20; ++i) {
      // A context that has run out of work is stopped and would return at once from the next call,
      // so it is restarted on each turn.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }

  asio::io_context& io;
  core::ManualClock clock;
  std::unique_ptr<Engine> engine;
  DaemonState state;
  writer::EventChannel events;
  BrokeringProviderFactory factory{200, TokenStores{true, nullptr, {}, {}}, nullptr};
  // Declared last, and so destroyed before the engine, the state and the factory it refers to.
  std::unique_ptr<ShellCommands> shell;
};

// None (the test failed) when the engine or the queue could not be opened.
std::unique_ptr<HeldShell> held_shell(asio::io_context& io, asio::thread_pool& pool,
                                      std::unique_ptr<testing::FakeMailStore> store,
                                      std::shared_ptr<const CalendarFeatures> calendar,
                                      fs::path db_path,
                                      std::optional<core::BlockingPool> long_jobs) {
  // Allocated before the engine opens, because the engine's services take the address of its
  // clock.
  auto held = std::make_unique<HeldShell>(io);
  // Store calls go to the caller's pool and not to the context, so a held call blocks a pool
  // thread while the context can still run handlers.
  EngineServices services{core::BlockingPool(pool.get_executor()), &held->clock,
                          std::make_shared<UnavailableCalendarProbe>(), std::move(calendar),
                          nullptr};
  auto opening =
      core::spawn(io.get_executor(), Engine::open(std::move(store), std::move(services)));
  auto opened = testing::drive(io, opening);
  // Checks that the opening ended, that it ended with a value, and that this value is an engine
  // and not an error.
  const bool engine_opened = opened && opened->has_value() && (*opened)->has_value();
  EXPECT_TRUE(engine_opened);
  if (!engine_opened) return nullptr;
  held->engine = std::move(**opened).value();
  auto queue = store::OpQueueStore::open_in_memory();
  EXPECT_TRUE(queue.has_value());
  if (!queue) return nullptr;
  held->state.queue = std::make_shared<account::OfflineOpQueue>(std::move(*queue), held->clock);
  held->state.db_path = std::move(db_path);
  held->shell = std::make_unique<ShellCommands>(ShellContext{
      *held->engine, held->factory, held->events.sink, DaemonConfig{}, held->state,
      account::AppActivity::active(held->clock), held->clock, false, std::move(long_jobs)});
  return held;
}

// A local search or an event listing whose store call waits (the store busy with a sync or
// an import) holds the read loop: the handler returns only once the read has answered, so
// the next frame is handled after it and its answer comes second, as the host sent them.
TEST(ShellStoreReads, AReadWaitingForTheStoreIsAnsweredBeforeTheNextCommand) {
  struct Case {
    const char* op;       // the store call that waits
    const char* command;  // the frame that makes it
    const char* answer;   // how its answer begins
  };
  const Case cases[] = {
      {"search_local", R"({"command":"search_local","request_id":1,"query":"budget"})",
       R"({"event":"local_search_results","request_id":1,)"},
      {"list_calendar_events",
       R"({"command":"list_calendar_events","request_id":1,"account_id":null,"since":null,)"
       R"("until":null,"limit":10})",
       R"({"event":"calendar_events","request_id":1,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // A new context, pool and store for each case, so nothing is left of the previous hold. The
    // pool's single thread is the one that gets blocked.
    asio::io_context io;
    asio::thread_pool pool(1);
    auto fake = std::make_unique<testing::FakeMailStore>();
    testing::FakeMailStore* store = fake.get();
    std::promise<void> release;
    // Shared so that the hook below can keep its own copy and wait on it.
    std::shared_future<void> released = release.get_future().share();
    // Blocks the one call named by the case; the calls made while the engine opens pass through.
    store->set_on_call([released, wanted = std::string(c.op)](std::string_view op) {
      if (op == wanted) released.wait();
    });
    auto held = held_shell(io, pool, std::move(fake), std::make_shared<HostCalendarFeatures>(), {},
                           std::nullopt);
    ASSERT_TRUE(held);
    // However the test ends, the store call is let go and the pool is done with the store
    // before the engine goes.
    ReleaseOnExit release_on_exit{release, &pool};

    // Spawned, since waiting here for the handler's end would never return while the store call is
    // held.
    auto read = core::spawn(io.get_executor(), held->shell->handle_payload(c.command));
    // The store call is held on the pool's thread; however long the context runs meanwhile,
    // the handler is still waiting and nothing has answered.
    held->spin();
    // Fetched once and remembered: if the handler has ended too early, its outcome is already
    // taken and must not be waited for again below.
    const auto early = read.try_join();
    EXPECT_FALSE(early.has_value()) << "the handler returned before the read answered";
    EXPECT_TRUE(held->answers().empty());

    release_on_exit.now();
    if (!early) {
      auto done = testing::drive(io, read);
      ASSERT_TRUE(done && done->has_value());
    }
    ASSERT_TRUE(held->handled(R"({"command":"wake_account","account_id":"nope","request_id":2})"));
    const auto out = held->answers();
    // Exactly two events, the read's answer first, although the second command needs no store call
    // and could have been answered at once.
    ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
    EXPECT_TRUE(out[0].starts_with(c.answer)) << out[0];
    EXPECT_EQ(
        out[1],
        R"({"event":"task_result","request_id":2,"ok":false,"error":"wake_account: unknown account nope"})");
    // The read reached the store once, so the answer comes from the call that was held.
    EXPECT_EQ(store->count(c.op), 1u);
  }
}

// An export or attachment listing still running or waiting for a thread of its lane when the
// input ends is answered before shutdown returns, so the writer still has its last event. The
// wait for an export is bounded: once the shutdown wait limit has passed, the exports still
// running are cancelled (this one, still waiting for its thread, starts cancelled) and answer
// "canceled" instead of running to their end.
TEST(ShellTransferJobs, ShutdownWaitsForEveryExportAndListingToAnswer) {
  struct Case {
    const char* name;
    // With a limit of 10 seconds, the two cases move the clock by 9 and by 10.
    core::Clock::Duration waited;  // of the shutdown's clock before the lane is let go
    std::string export_answer;
  };
  // The export fails either way, as there is no database file. Within the limit it runs, tries the
  // store and reports `store_unavailable`; at the limit it is cancelled first and reports
  // `canceled`. The reason therefore tells whether the cancellation came before the job ran.
  const Case cases[] = {
      {"within the limit", kShutdownWaitLimit - std::chrono::seconds(1),
       R"({"event":"export_finished","request_id":1,"ok":false,"messages":0,"bytes_written":0,"bodies_missing":0,"reason":"store_unavailable"})"},
      {"past the limit", kShutdownWaitLimit,
       R"({"event":"export_finished","request_id":1,"ok":false,"messages":0,"bytes_written":0,"bodies_missing":0,"reason":"canceled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::thread_pool pool(1);
    // Separate from the store's pool, so that the long jobs can be held back while store calls
    // still have a thread.
    asio::thread_pool lane(1);
    testing::TempDir dir;
    auto held = held_shell(io, pool, std::make_unique<testing::FakeMailStore>(), nullptr,
                           dir.file("absent.db"), core::BlockingPool(lane.get_executor()));
    ASSERT_TRUE(held);
    // The lane's one thread is busy until the test lets it go; the jobs queue behind it.
    std::promise<void> release;
    // Posted before the two commands, so it takes the lane's thread first.
    asio::post(lane, [released = release.get_future().share()] { released.wait(); });
    ReleaseOnExit release_on_exit{release, &lane};

    ASSERT_TRUE(
        held->handled(R"({"command":"export_mbox","request_id":1,"account_id":"a","dest_path":")" +
                      dir.file("out.mbox").string() + R"("})"));
    ASSERT_TRUE(held->handled(R"({"command":"list_attachments","request_id":2,"limit":0})"));
    // This result just confirms that the export was accepted; its outcome is a later
    // `export_finished`. The listing sends no such confirmation.
    EXPECT_EQ(held->answers(),
              std::vector<std::string>{
                  R"({"event":"task_result","request_id":1,"ok":true,"error":null})"});

    auto shutdown =
        core::spawn(io.get_executor(), held->shell->stop_all_accounts(kShutdownWaitLimit));
    // Lets the shutdown begin before the clock moves. Time added before that would not count
    // towards its limit.
    held->spin();
    held->clock.advance(c.waited);
    // Gives the shutdown the chance to act on the new time, which in the second case means
    // cancelling the export.
    held->spin();
    const auto early = shutdown.try_join();
    EXPECT_FALSE(early.has_value()) << "shutdown returned before the jobs answered";
    // Frees the lane's thread, so that the export and then the listing can run.
    release_on_exit.now();
    // Waits only if the shutdown has not been joined already by `try_join` above.
    if (!early) ASSERT_TRUE(testing::drive(io, shutdown));
    // Makes sure the jobs are done before the events are read. The guard's own join later finds
    // nothing left to wait for.
    lane.join();
    const auto out = held->answers();
    // The lane has one thread, so the answers come in the order of the commands: the export, then
    // the listing.
    ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], c.export_answer);
    EXPECT_TRUE(
        out[1].starts_with(R"({"event":"attachment_index_page","request_id":2,"ok":false,)"))
        << out[1];
    // Neither a failed nor a cancelled export leaves its partial file behind.
    EXPECT_FALSE(fs::exists(dir.file("out.mbox.partial")));
  }
}

TEST_F(ShellTest, RekeyStopsTheOldTaskBeforeTheSweepAndReaddingLeavesOneTask) {
  auto old_provider = start_task(io_, *shell_, clock_, "acct-2");
  auto first = start_task(io_, *shell_, clock_, "acct-1");
  // Starting acct-1 again replaces its task instead of adding another, so two handles remain after
  // three starts.
  auto second = start_task(io_, *shell_, clock_, "acct-1");
  EXPECT_EQ(shell_->handles().size(), 2u);
  EXPECT_EQ(first.use_count(), 1) << "the replaced task was stopped and awaited";
  (void)writer::take_queued(events_.receiver);

  // Here both ids have running tasks. The old id's task is stopped between the two store calls, so
  // that it cannot write more rows under the old id after the sweep.
  auto events = handle(
      R"({"command":"rekey_account","request_id":3,"from_account_id":"acct-2","to_account_id":"acct-1"})");
  EXPECT_EQ(events.back(), R"({"event":"task_result","request_id":3,"ok":true,"error":null})");
  EXPECT_EQ(store_->count("rekey_account"), 2u) << "the move, then the sweep after the stop";
  EXPECT_FALSE(shell_->handles().contains("acct-2"));
  // Nothing but the test holds the old provider any more.
  EXPECT_EQ(old_provider.use_count(), 1);
  EXPECT_TRUE(shell_->handles().contains("acct-1")) << "the new id's task is left alone";
}

// No mail backend is attached to the factory, so the probe fails without reaching a server. The
// incoming leg fails with the kind `protocol`, as unsupported errors do, while the outgoing leg is
// `inconclusive` because it could not be tried. The top-level error joins the texts of both legs.
TEST_F(ShellTest, TestAccountProbesTheBuiltProvider) {
  CapturedLog log;
  auto events = handle(
      R"({"command":"test_account","request_id":4,"config":{"account_id":"t","email":"t@example.com",)"
      R"("display_name":null,"imap":{"host":"h","port":993,"security":"tls","username":"u","password":"p"},)"
      R"("smtp":{"host":"h","port":465,"security":"tls","username":"u","password":"p"}}})");
  // Expected twice: in the joined error text and as the detail of the incoming leg.
  const std::string reason =
      "unsupported by this provider: no IMAP backend is attached to this provider factory; "
      "this account cannot connect";
  EXPECT_EQ(
      events,
      std::vector<std::string>{
          R"({"event":"account_probe_result","request_id":4,"ok":false,"error":"Incoming mail (IMAP): )" +
          reason +
          R"(; Outgoing mail (SMTP): this backend does not implement an outbound-submission probe","legs":[)"
          R"({"leg":"incoming","status":"failed","kind":"protocol","detail":")" +
          reason +
          R"("},{"leg":"outgoing","status":"inconclusive","detail":"this backend does not implement an outbound-submission probe"}]})"});
}

// Two imports hold their threads of the long-job lane, both waiting for the store (as behind
// a long sync batch); an export and an attachment listing asked meanwhile do not wait for
// them, and the imports go on once the store is free.
TEST_F(ShellTest, ExportsAndListingsStartWhileImportsHoldTheLongJobLane) {
  CapturedLog log;  // the export's failure line
  testing::TempDir dir;
  state_.db_path = dir.file("mail.db");  // none there: the export and the listing say so
  const std::string mbox =
      "From a@example.org Tue Dec  1 10:00:00 2026\nMessage-ID: <m@x>\nSubject: s\n\nbody\n";
  // Real threads are needed here: on the fixture's context, an import waiting for the store would
  // block the test itself.
  core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // A shell of its own, because the fixture's has no pool for long jobs. It shares the fixture's
  // engine and channel, so its answers arrive in `events_`.
  ShellCommands shell(ShellContext{*engine_, factory_, events_.sink, DaemonConfig{}, state_,
                                   account::AppActivity::active(clock_), clock_, false,
                                   runtime.long_jobs()});
  writer::GuardedStore& guarded = *engine_->shared_store();
  std::latch held(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Takes the store's lock on another thread and keeps it until released, standing in for a long
  // sync batch.
  std::jthread holder([&guarded, &held, released] {
    guarded.with_lock([&](store::MailStore&) {
      held.count_down();
      released.wait();
    });
  });
  // However the test ends, the store is let go before the runtime waits for the imports.
  ReleaseOnExit release_on_exit{release};
  // The imports must not start before the lock is taken, or they could finish without ever
  // waiting.
  held.wait();
  auto handle_now = [&](std::string payload) {
    auto done = testing::run_now(io_, shell.handle_payload(std::move(payload)));
    ASSERT_TRUE(done && done->has_value()) << "the handler did not finish";
  };
  std::vector<std::string> answers;
  // Reads events until `count` have come or a minute has passed (a guard against a hung
  // test only: the jobs answer or never do).
  auto collect = [&](std::size_t count) {
    // Measured on the steady clock and not on the manual one, which stands still in this test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.size() < count && std::chrono::steady_clock::now() < give_up) {
      io_.poll();
      for (const auto& e : writer::take_queued(events_.receiver)) {
        const std::string json = core::to_json(e);
        // Progress events are left out, as they would count towards the number of answers waited
        // for.
        if (!json.starts_with(R"({"event":"import_progress")")) answers.push_back(json);
      }
      std::this_thread::yield();
    }
  };

  // Both imports use request id 1, so their final answers are the same text and it does not matter
  // which one ends first.
  for (const char* account : {"acct-1", "acct-2"}) {
    const std::string source = dir.write(std::string(account) + ".mbox", mbox).string();
    handle_now(R"({"command":"start_import","request_id":1,"account_id":")" +
               std::string(account) + R"(","source":")" + source + R"("})");
  }
  while (guarded.waiting() != 2) std::this_thread::yield();
  // Sent once both imports are waiting for the store's lock, so anything answered from here on was
  // answered past them.
  handle_now(R"({"command":"export_mbox","request_id":2,"account_id":"acct-1","dest_path":")" +
             dir.file("out.mbox").string() + R"("})");
  handle_now(R"({"command":"list_attachments","request_id":3,"limit":10})");
  // Three events are due: the export's acceptance, its end, and the listing's page.
  collect(3);
  // The export and the listing run on other threads and may finish in either order, so the answers
  // are sorted before they are compared.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers,
            (std::vector<std::string>{
                R"({"event":"attachment_index_page","request_id":3,"ok":false,"items":[],"reason":"store_unavailable"})",
                R"({"event":"export_finished","request_id":2,"ok":false,"messages":0,"bytes_written":0,"bodies_missing":0,"reason":"store_unavailable"})",
                R"({"event":"task_result","request_id":2,"ok":true,"error":null})"}));
  // The count is still 2, so the answers above did not come from the lock having been let go
  // early.
  EXPECT_EQ(guarded.waiting(), 2u) << "the imports were still waiting for the store";

  release_on_exit.now();
  // Clears the three answers, so that the next two counted are those of the imports.
  answers.clear();
  collect(2);
  EXPECT_EQ(answers, (std::vector<std::string>(
                         2, R"({"event":"task_result","request_id":1,"ok":true,"error":null})")));
}

// ---------------------------------------------------------------------------------------
// The whole loop, over an engine on a fake store, a real queue file and scripted streams.

struct RecordingOutput final : writer::ByteOutput {
  // The whole output stream as raw frames.
  std::string bytes;
  // Takes all the bytes at once, so the writer never has to continue a partial write here.
  asio::awaitable<Result<std::size_t, std::error_code>> write_some(std::string_view b) override {
    bytes.append(b);
    co_return b.size();
  }
  asio::awaitable<Result<void, std::error_code>> flush() override {
    co_return Result<void, std::error_code>();
  }
  // Decodes the stream from its start on every call. Both a framing error and an incomplete rest
  // end the list quietly, so a test has to check the number of events or compare the whole list.
  std::vector<std::string> events() const {
    writer::FrameDecoder decoder;
    decoder.push(bytes);
    std::vector<std::string> out;
    while (auto next = decoder.next_frame()) {
      // No further complete frame is buffered.
      if (!*next) break;
      out.push_back(std::move(**next));
    }
    return out;
  }
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orlin-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the whole loop over `store` and `input` and returns its status. With
  // `advance_when_idle`, the manual clock moves on by a second whenever nothing is left to run.
  int run(std::unique_ptr<testing::FakeMailStore> store, std::vector<std::string> input,
          std::optional<store::MailStoreRecovery> recovery = std::nullopt,
          bool advance_when_idle = false) {
    // As in the shell fixture, store calls run on the context that the test drives.
    EngineServices services{core::BlockingPool(io_.get_executor()), &clock_,
                            std::make_shared<UnavailableCalendarProbe>(), nullptr, nullptr};
    auto opening =
        core::spawn(io_.get_executor(), Engine::open(std::move(store), std::move(services)));
    auto engine = testing::drive(io_, opening);
    EXPECT_TRUE(engine && engine->has_value() && (*engine)->has_value());
    // -1 is not a status that `serve` returns, so a failed set-up cannot pass for a result.
    if (!engine || !engine->has_value() || !(*engine)->has_value()) return -1;
    auto in = std::make_shared<ScriptedInput>();
    for (auto& chunk : input) in->chunks.push_back(std::move(chunk));
    ServeOptions options;
    options.in = in;
    options.out = out_;
    options.clock = &clock_;
    // Opens the queue with the fixture's key, so the tests decide which key is used.
    options.queue_opener = [this](const fs::path& p) {
      return store::OpQueueStore::open_with_key(p, &key_);
    };
    options.store_recovery = std::move(recovery);
    auto factory =
        std::make_shared<BrokeringProviderFactory>(200, TokenStores{true, nullptr, {}, {}}, nullptr);
    // The engine is moved into the loop and the store goes with it, so tests must not touch the
    // store after this call.
    auto task = core::spawn(io_.get_executor(), serve(std::move(***engine), factory, DaemonConfig{},
                                                      dir_ / "mail.db", std::move(options)));
    std::optional<testing::Outcome<int>> status;
    if (advance_when_idle) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!(status = task.try_join()) && std::chrono::steady_clock::now() < give_up) {
        io_.restart();
        // A return of 0 means that no handler ran within 5 ms, which is taken as idle. A wait of
        // 10 seconds on the manual clock then takes about ten such turns, roughly 50 ms.
        if (io_.run_one_for(std::chrono::milliseconds(5)) == 0)
          clock_.advance(std::chrono::seconds(1));
      }
    } else {
      status = testing::drive(io_, task);
    }
    EXPECT_TRUE(status && status->has_value()) << "serve did not end";
    // Reached even after the failed expectation above, hence the checks and the -1.
    return status && *status ? **status : -1;
  }

  fs::path dir_;
  core::ManualClock clock_;
  asio::io_context io_;
  // Held by its base type so that a test can put another output in its place before calling `run`.
  std::shared_ptr<writer::ByteOutput> out_ = std::make_shared<RecordingOutput>();
  // An unchecked cast: use it only while `out_` is still the recording output.
  RecordingOutput& recorded() { return static_cast<RecordingOutput&>(*out_); }
  store::StoreKey key_ = *store::StoreKey::from_hex(std::string(64, 'c'));
};

// Runs a start-up in which everything has something to report, then two commands. Unusable queue
// contents are reported and the loop still starts, unlike a queue encrypted under another key,
// which stops it.
TEST_F(ServeTest, StartUpNoticesRepairsAndResumeComeBeforeTheFirstCommand) {
  std::ofstream(dir_ / "orlin-mail-opqueue.sqlite") << "garbage";
  auto store = std::make_unique<testing::FakeMailStore>();
  // Stored as b before a, so that the resume order checked below must come from sorting.
  store->answer(
      "list_accounts",
      store::StoreResult<std::vector<store::AccountRecord>>(std::vector<store::AccountRecord>{
          {"b-acct", "b@example.com", std::nullopt, 1}, {"a-acct", "a@example.com", "A", 2}}));
  store->answer("heal_empty_imap_cursors",
                store::StoreResult<std::vector<std::pair<std::string, std::string>>>(
                    std::vector<std::pair<std::string, std::string>>{{"a-acct", "INBOX"}}));
  store->answer("repair_thread_attachment_flags", store::StoreResult<std::uint64_t>(3u));
  store->answer("thread_recency_repair_pending", store::StoreResult<bool>(true));
  // The first answer names where to go on, at 7, and the second names nothing, which ends the
  // repair. The rows moved are summed over both steps: 10 + 2 = 12, as the log line says.
  store->answer("repair_thread_recency_step",
                store::StoreResult<store::RecencyRepairStep>(store::RecencyRepairStep{7, 256, 10}));
  store->answer("repair_thread_recency_step", store::StoreResult<store::RecencyRepairStep>(
                                                  store::RecencyRepairStep{std::nullopt, 9, 2}));
  // The store goes with the engine when the loop ends: its calls are counted here.
  std::vector<std::string> ops;
  // Refers to the vector above, which must outlive the run.
  store->set_on_call([&ops](std::string_view op) { ops.emplace_back(op); });
  CapturedLog log;
  // The second payload is a complete frame with malformed JSON. It costs one error event and does
  // not end the loop, so the status is still 0.
  const int status = run(
      std::move(store), {frame_of(R"({"command":"list_accounts","request_id":1})") + frame_of("{")},
      store::MailStoreRecovery{"/d/mail.db.corrupt-1-2", "corrupt persisted state: x"});
  EXPECT_EQ(status, 0);

  // The resumed accounts' own status reports (push state, offline placeholders) come when
  // their tasks get to them; the rest keeps its order.
  std::vector<std::string> events;
  for (auto& e : recorded().events()) {
    if (!e.starts_with(R"({"event":"push_status",)") &&
        !e.starts_with(R"({"event":"sync_status",)")) {
      events.push_back(std::move(e));
    }
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with(
      R"({"event":"error","message":"orlin-mail-engined: offline op queue was unusable (corrupt persisted state: )"))
      << events[0];
  EXPECT_EQ(events[1],
            "{\"event\":\"error\",\"message\":\"orlin-mail-engined: Rebuilding your mailbox from "
            "the server\u2026 The local mail database was unusable (corrupt persisted state: x); "
            "moved it to /d/mail.db.corrupt-1-2 and started empty. Messages will be "
            "re-downloaded.\"}");
  EXPECT_TRUE(events[2].starts_with(R"({"event":"accounts","request_id":1,)")) << events[2];
  EXPECT_EQ(
      events[3],
      R"({"event":"error","message":"malformed command: EOF while parsing an object at line 1 column 1"})");

  // The serve loop's own lines, in order (the store and checkpoint maintenance add theirs).
  std::vector<std::string> lines;
  for (const auto& l : log.lines) {
    if (l.starts_with("orlin-mail-engined: ") && !l.starts_with("orlin-mail-engined: wal: ")) {
      lines.push_back(l);
    }
  }
  // Two warnings, three repair lines and one line for each of the two resumed accounts.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(
      lines[0].starts_with("orlin-mail-engined: WARNING \u2014 offline op queue was unusable "
                           "(corrupt persisted state: "));
  EXPECT_TRUE(lines[1].starts_with("orlin-mail-engined: WARNING \u2014 Rebuilding your mailbox"));
  EXPECT_EQ(
      lines[2],
      "orlin-mail-engined: dropped the IMAP sync cursor of a-acct/INBOX: it had advanced past "
      "mail that was never stored (0.6.6 asked a non-CONDSTORE server for MODSEQ); the "
      "mailbox re-runs its initial sync");
  EXPECT_EQ(lines[3], "orlin-mail-engined: marked 3 thread(s) as having attachments");
  EXPECT_EQ(
      lines[4],
      "orlin-mail-engined: moved 12 thread row(s) to their newest stored message (2 step(s))");
  // Accounts resume in ascending order of their ids, each with its stand-by provider.
  EXPECT_TRUE(lines[5].starts_with("orlin-mail-engined: a-acct: no IMAP backend is attached"));
  EXPECT_TRUE(lines[6].starts_with("orlin-mail-engined: b-acct: no IMAP backend is attached"));
  // Resume read each account's cursors (none stored: the default pair was tried).
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "list_cursor_mailboxes"), 2);
  // Two reads for each of the two accounts.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "load_cursor"), 4);
}

TEST_F(ServeTest, StoredAccountsGetTasksInOrderThatStopBeforeTheWriterEnds) {
  // The scripted answers are used up in the order of the calls, so they have to be listed in the
  // order of the resume: first all those for m-acct, then those for z-acct, although z-acct is
  // stored first.
  auto store = std::make_unique<testing::FakeMailStore>();
  store->answer(
      "list_accounts",
      store::StoreResult<std::vector<store::AccountRecord>>(std::vector<store::AccountRecord>{
          {"z-acct", "z@example.com", std::nullopt, 1}, {"m-acct", "m@example.com", "M", 2}}));
  // m-acct (resumed first) lists two mailboxes, the second of which has no cursor; z-acct
  // lists none and has a stored INBOX cursor.
  store->answer("list_cursor_mailboxes", store::StoreResult<std::vector<std::string>>(
                                             std::vector<std::string>{"Archive", "Old"}));
  const core::SyncCursor archive =
      core::sync_cursor::Imap{"Archive", 7, 40, std::nullopt, std::nullopt};
  const core::SyncCursor inbox =
      core::sync_cursor::Imap{"INBOX", 9, 12, std::nullopt, std::nullopt};
  using Loaded = store::StoreResult<std::optional<core::SyncCursor>>;
  // The first two cursors answer for "Archive" and "Old" of m-acct; the pair further down answers
  // for z-acct.
  store->answer("load_cursor", Loaded(archive));
  store->answer("load_cursor", Loaded(std::nullopt));
  store->answer("list_cursor_mailboxes",
                store::StoreResult<std::vector<std::string>>(std::vector<std::string>{}));
  store->answer("load_cursor", Loaded(inbox));
  store->answer("load_cursor", Loaded(std::nullopt));
  // The store goes with the engine when the loop ends: its calls are counted here.
  std::vector<std::string> ops;
  store->set_on_call([&ops](std::string_view op) { ops.emplace_back(op); });
  CapturedLog captured;

  // The input ends right after one command. The tasks' own events checked below still have to
  // reach the output, so the writer must outlast the tasks.
  EXPECT_EQ(run(std::move(store), {frame_of(R"({"command":"list_accounts","request_id":1})")}), 0);
  const auto events = recorded().events();
  // Each task starts with the push state of an account without cloud push; a placeholder
  // whose server cannot be reached waits offline for the host's configuration.
  const std::string push_m =
      R"({"event":"push_status","account_id":"m-acct","state":"unavailable","message":"push unavailable (relay endpoint/auth not configured) — IDLE/poll"})";
  const std::string push_z =
      R"({"event":"push_status","account_id":"z-acct","state":"unavailable","message":"push unavailable (relay endpoint/auth not configured) — IDLE/poll"})";
  // Gives `events.size()` for an event that is absent, so presence is checked first with the two
  // assertions below.
  auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  ASSERT_LT(at(push_m), static_cast<long>(events.size()));
  ASSERT_LT(at(push_z), static_cast<long>(events.size()));
  EXPECT_LT(at(push_m), at(push_z)) << "stored accounts start in ascending id order";
  for (const char* id : {"m-acct", "z-acct"}) {
    const std::string offline = std::string(R"({"event":"sync_status","account_id":")") + id +
                                R"(","state":{"state":"offline"}})";
    // Exactly once: a waiting task does not repeat its offline state.
    EXPECT_EQ(std::count(events.begin(), events.end(), offline), 1) << id;
  }
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) {
                            return e.starts_with(R"({"event":"accounts","request_id":1,)");
                          }),
            1);
  // Both resumes read their cursors before the first command.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "load_cursor"), 4);
}

// The three repairs fail independently: each logs its own line, the next one is still tried, and
// the first command is answered as usual.
TEST_F(ServeTest, FailedStartUpRepairsAreReportedAndStartUpGoesOn) {
  using store::StoreError;
  auto store = std::make_unique<testing::FakeMailStore>();
  store->fail_next("heal_empty_imap_cursors", StoreError::sqlite("heal broke"));
  store->fail_next("repair_thread_attachment_flags", StoreError::sqlite("flags broke"));
  store->answer("thread_recency_repair_pending", store::StoreResult<bool>(true));
  // The first step succeeds with 10 rows moved and the second fails, so the repair breaks off
  // halfway.
  store->answer("repair_thread_recency_step",
                store::StoreResult<store::RecencyRepairStep>(store::RecencyRepairStep{7, 256, 10}));
  store->answer("repair_thread_recency_step", store::StoreResult<store::RecencyRepairStep>(
                                                  fail(StoreError::sqlite("step broke"))));
  std::vector<std::string> ops;
  store->set_on_call([&ops](std::string_view op) { ops.emplace_back(op); });
  CapturedLog log;
  EXPECT_EQ(run(std::move(store), {frame_of(R"({"command":"list_accounts","request_id":1})")}), 0);
  // The host sees just the answer to its command; failed repairs go to the log alone.
  EXPECT_EQ(recorded().events(),
            std::vector<std::string>{R"({"event":"accounts","request_id":1,"accounts":[]})"});
  std::vector<std::string> lines;
  for (const auto& l : log.lines) {
    // Lines with "moved " are collected too, to show that a repair that broke off does not report
    // the 10 rows it had already moved.
    if (l.find("did not") != std::string::npos || l.find("moved ") != std::string::npos) {
      lines.push_back(l);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "orlin-mail-engined: IMAP cursor heal did not run: sqlite error: heal "
                       "broke; persisted cursors are resumed unchanged",
                       "orlin-mail-engined: attachment-flag repair did not run: sqlite error: "
                       "flags broke",
                       "orlin-mail-engined: thread-recency repair did not finish: sqlite error: "
                       "step broke"}));
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "repair_thread_recency_step"), 2)
      << "the failed batch ends the repair";
}

TEST_F(ServeTest, QueueThatCannotBeKeyedRefusesToStartWithoutAnyEvent) {
  // A queue encrypted under another key.
  {
    // Creates the queue file under a different key. The opened queue is a temporary that closes at
    // the end of the statement below, before the loop opens the same file.
    auto other = *store::StoreKey::from_hex(std::string(64, 'd'));
    ASSERT_TRUE(store::OpQueueStore::open_with_key(dir_ / "orlin-mail-opqueue.sqlite", &other));
  }
  CapturedLog log;
  EXPECT_EQ(run(std::make_unique<testing::FakeMailStore>(),
                {frame_of(R"({"command":"list_accounts","request_id":1})")}),
            77);
  // Not one byte was written, so the waiting command was not answered either and the host learns
  // of the refusal from the exit status.
  EXPECT_EQ(recorded().bytes, "");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with(
      "orlin-mail-engined: FATAL \u2014 the durable offline op queue is encrypted and cannot be "
      "opened: "));
}

// A host that never reads standard output: every write waits until it is cancelled.
struct StalledOutput final : writer::ByteOutput {
  // Counts the attempts, which shows whether the writer tried again after the stall.
  int writes = 0;
  asio::awaitable<Result<std::size_t, std::error_code>> write_some(std::string_view) override {
    ++writes;
    // Set to the latest possible time, so the timer does not expire during the test and the wait
    // ends by cancellation.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    // `as_tuple` hands over the error code as a value, where a plain wait would throw on
    // cancellation.
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    // Returns an error even if the wait should end without one, so the stalled write cannot count
    // as done.
    co_return fail(std::error_code(ec ? ec : asio::error::operation_aborted));
  }
  asio::awaitable<Result<void, std::error_code>> flush() override {
    co_return Result<void, std::error_code>();
  }
};

TEST_F(ServeTest, ShutdownGivesAWriterStuckOnTheHostItsTimeLimitThenEnds) {
  auto stalled = std::make_shared<StalledOutput>();
  // Replaces the recording output, so `recorded()` must not be used in this test.
  out_ = stalled;
  const auto start = clock_.now();
  // The clock has to be moved while the loop runs: the writer's time limit is measured on it, and
  // with a clock standing still the shutdown would wait for ever.
  EXPECT_EQ(run(std::make_unique<testing::FakeMailStore>(),
                {frame_of(R"({"command":"list_accounts","request_id":1})")}, std::nullopt,
                /*advance_when_idle=*/true),
            0);
  EXPECT_EQ(stalled->writes, 1) << "the answer was being written when the host stalled";
  // At least the limit and not exactly that, because the clock also moves at idle moments before
  // the shutdown begins.
  EXPECT_GE(clock_.now() - start, kShutdownWaitLimit) << "the writer had its time to drain";
}

}  // namespace
}  // namespace orlin::daemon
