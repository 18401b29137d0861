/*
 * Runs the writer task against an in-memory output that can split, fail or refuse writes, then
 * decodes the recorded bytes and compares the payloads with the JSON of the emitted events. Every
 * writer test has to give the task a reason to end: the last sink is dropped, a write fails, or
 * the drain signal closes. Only then can the outcome be joined and the bytes, counters and log
 * lines inspected. The replacement rules are also tested directly, with no writer and no frame of
 * the stated size.
 */
#include "writer/sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "testing/captured_log.h"
#include "writer/codec.h"

namespace orlin::writer {
namespace {

namespace asio = boost::asio;
namespace ev = core::engine_event;

// Records what the writer writes. Each write accepts at most `chunk` bytes; the write with
// index `fail_at` (0-based) fails, or accepts nothing when `zero_instead` is set.
struct FakeOutput final : ByteOutput {
  std::string bytes;
  std::size_t chunk = SIZE_MAX;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  std::optional<std::size_t> fail_at;
  bool zero_instead = false;

  asio::awaitable<Result<std::size_t, std::error_code>> write_some(std::string_view data) override {
    // Counted before the failure check, so `writes` includes the attempt that failed.
    const std::size_t index = writes++;
    if (fail_at && index == *fail_at) {
      if (zero_instead) co_return std::size_t{0};
      co_return fail(std::make_error_code(std::errc::broken_pipe));
    }
    const std::size_t n = std::min(chunk, data.size());
    // Only the accepted prefix is recorded, so a writer that ignored the returned count would
    // leave gaps that the decoder or the payload comparison exposes.
    bytes.append(data.substr(0, n));
    co_return n;
  }
  asio::awaitable<Result<void, std::error_code>> flush() override {
    ++flushes;
    co_return Result<void, std::error_code>();
  }
};

// The payloads of the frames in `bytes`; fails the test on a framing error.
std::vector<std::string> payloads(const std::string& bytes) {
  FrameDecoder decoder;
  decoder.push(bytes);
  std::vector<std::string> out;
  for (;;) {
    auto next = decoder.next_frame();
    EXPECT_TRUE(next.has_value());
    // An empty optional means that no complete frame is left; an error stops the loop too, after
    // the expectation above has recorded it.
    if (!next || !*next) break;
    out.push_back(std::move(**next));
  }
  // Leftover bytes would be the start of a frame that was never finished.
  EXPECT_EQ(decoder.buffered(), 0u) << "a partial frame was written";
  return out;
}

core::EngineEvent task(std::uint64_t id) { return ev::TaskResult{id, true, std::nullopt}; }

using testing::CapturedLog;

class WriterTest : public ::testing::Test {
 protected:
  // Starts the writer over `out` and runs until it has ended.
  void run_writer(EventReceiver receiver) {
    // No drain signal is passed, so the writer ends only when the channel closes or a write fails.
    // Callers must drop their sinks before they call this.
    auto handle = core::spawn(io_.get_executor(), write_events_to(std::move(receiver), out_));
    io_.run();
    auto outcome = handle.try_join();
    ASSERT_TRUE(outcome.has_value()) << "the writer did not end";
    EXPECT_TRUE(outcome->has_value());
  }

  asio::io_context io_;
  // Shared with the writer, so the recorded bytes and counters can still be read after the task
  // has ended.
  std::shared_ptr<FakeOutput> out_ = std::make_shared<FakeOutput>();
};

// All 100 events are queued and the channel is closed before the writer starts, so it must work
// through a backlog and not mistake the closed channel for an empty one.
TEST_F(WriterTest, WritesEverythingQueuedBeforeItStartsInOrderThenFlushesOnce) {
  auto [sink, receiver] = channel(io_.get_executor());
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < 100; ++i) {
    sink.emit(task(i));
    expected.push_back(core::to_json(task(i)));
  }
  {
    EventSink dropped = std::move(sink);  // the last copy goes: the channel closes
  }
  out_->chunk = 7;  // partial writes are completed, never interleaved
  run_writer(std::move(receiver));
  EXPECT_EQ(payloads(out_->bytes), expected);
  // One flush per frame and one at the end.
  EXPECT_EQ(out_->flushes, 101u);
}

TEST_F(WriterTest, EventsOfEachEmitterKeepTheirOrderAcrossThreads) {
  auto [sink, receiver] = channel(io_.get_executor());
  // `kEach` has to stay below 1,000,000, the step between the id ranges of two emitters, or the
  // ids would overlap.
  constexpr std::uint64_t kThreads = 4, kEach = 500;
  {
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
      // Each thread owns a copy of the sink, and that copy is gone once the thread is joined. The
      // original is then the last one, and dropping it closes the channel.
      threads.emplace_back([s = sink, t] {
        // The id encodes emitter and position: emitter 2 at position 37 sends 2000037, which the
        // check below splits into 2 and 37 by division and remainder.
        for (std::uint64_t i = 0; i < kEach; ++i) s.emit(task(t * 1'000'000 + i));
      });
    }
    for (auto& th : threads) th.join();
  }
  { EventSink dropped = std::move(sink); }
  run_writer(std::move(receiver));
  auto got = payloads(out_->bytes);
  ASSERT_EQ(got.size(), kThreads * kEach);
  // Holds the position expected next from each emitter. How the emitters interleave is left open,
  // because the threads race.
  std::vector<std::uint64_t> next(kThreads, 0);
  for (const auto& p : got) {
    // 13 is the length of the searched key with its quotes and colon, so `pos` is at the first
    // digit; `stoull` stops at the first character that is not one.
    const auto pos = p.find("\"request_id\":") + 13;
    const std::uint64_t id = std::stoull(p.substr(pos));
    const std::uint64_t t = id / 1'000'000;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(id % 1'000'000, next[t]++) << "emitter " << t << " out of order";
  }
}

TEST_F(WriterTest, FailedOrEmptyWriteEndsTheWriterAndLaterEmitsVanishQuietly) {
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "zero-length write" : "write error");
    // Each round needs its own context, because one whose `run` has returned for lack of work
    // stays stopped until it is restarted.
    asio::io_context io;
    auto out = std::make_shared<FakeOutput>();
    // The output takes a whole frame per write by default, so index 0 is the complete first frame
    // and index 1 the start of the second.
    out->fail_at = 1;
    out->zero_instead = zero;
    CapturedLog log;
    auto [sink, receiver] = channel(io.get_executor());
    sink.emit(task(1));
    sink.emit(task(2));
    sink.emit(task(3));
    auto handle = core::spawn(io.get_executor(), write_events_to(std::move(receiver), out));
    io.run();  // ends although `sink` still exists: the writer stopped on its own
    ASSERT_TRUE(handle.try_join().has_value());
    EXPECT_EQ(payloads(out->bytes), std::vector<std::string>{core::to_json(task(1))});
    // One write for the first event and the failed one for the second; the third event is never
    // tried.
    EXPECT_EQ(out->writes, 2u) << "nothing is written after the failure";
    EXPECT_EQ(out->flushes, 1u) << "no flush after the failed write";
    sink.emit(task(4));  // returns at once, writes and reports nothing
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST_F(WriterTest, DrainSignalWritesWhatIsQueuedAndEndsWhileSinksRemain) {
  auto [sink, receiver] = channel(io_.get_executor());
  auto [drain_tx, drain_rx] = core::make_channel<std::monostate>(io_.get_executor(), 1);
  auto handle = core::spawn(io_.get_executor(),
                            write_events_to(std::move(receiver), out_, std::move(drain_rx)));
  sink.emit(task(1));
  // `poll` runs what is ready and returns without waiting, so the first event is written and the
  // writer is left waiting for an event or the signal.
  io_.poll();  // written while the writer runs normally
  // Nothing runs the context between here and `run`, so both events are queued by the time the
  // signal closes. Whether the writer sees an event or the signal first, the same three payloads
  // must come out.
  sink.emit(task(2));
  sink.emit(task(3));
  {
    // No value is ever sent on this channel; destroying the sender closes it, and that alone is
    // the signal.
    auto dropped = std::move(drain_tx);  // shutdown: the serve loop lets go of the signal
  }
  io_.run();
  ASSERT_TRUE(handle.try_join().has_value()) << "the writer ended though `sink` still exists";
  EXPECT_EQ(payloads(out_->bytes),
            (std::vector<std::string>{core::to_json(task(1)), core::to_json(task(2)),
                                      core::to_json(task(3))}));
  sink.emit(task(4));  // after the end: dropped silently
  EXPECT_EQ(payloads(out_->bytes).size(), 3u);
}

TEST_F(WriterTest, OversizedAnswerIsReplacedByItsFailureAndTheNextEventFollows) {
  CapturedLog log;
  auto [sink, receiver] = channel(io_.get_executor());
  ev::Accounts huge;
  huge.request_id = 9;
  core::AccountSummary summary;
  // The address alone fills the limit, so the JSON around it pushes the frame over.
  summary.email.assign(kMaxFrameLen, 'a');
  huge.accounts.push_back(std::move(summary));
  // Measured before the event is moved into the sink; the same number must show up in both the
  // failure answer and the log line.
  const std::size_t huge_len = core::to_json(core::EngineEvent(huge)).size();
  sink.emit(std::move(huge));
  // A small event behind the large one shows that the stream is still usable after the
  // replacement.
  ev::SyncStatus status;
  status.account_id = core::AccountId{"a"};
  sink.emit(status);
  { EventSink dropped = std::move(sink); }
  run_writer(std::move(receiver));

  // The limit is written out as 67108864 (64 * 1024 * 1024) and not taken from the constant, so
  // changing `kMaxFrameLen` makes this test fail.
  const std::string too_large = "the answer was too large to send: " + std::to_string(huge_len) +
                                " bytes exceed the frame limit of 67108864 bytes";
  EXPECT_EQ(payloads(out_->bytes), (std::vector<std::string>{
                                       core::to_json(ev::TaskResult{9, false, too_large}),
                                       core::to_json(core::EngineEvent(status)),
                                   }));
  // Only the refused event is logged; sending its replacement adds no line.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "orlin-mail-engined: dropping unencodable event: cannot encode "
            "EngineEvent frame: frame length " +
                std::to_string(huge_len) + " exceeds MAX_FRAME_LEN 67108864 — stream corrupt");
}

TEST(OversizeReplacement, AnswersGetTheirOwnFailureFormOthersAreOnlySkipped) {
  const std::string text =
      "the answer was too large to send: 70000000 bytes exceed the frame limit of 67108864 bytes";
  // The expected answers hold just the id and the text. The inputs below also carry a payload, a
  // page cursor or a catalog, and equality fails if any of that survives.
  ev::RawMessageResult raw_failed;
  raw_failed.request_id = 3;
  raw_failed.error = text;
  ev::AttachmentIndexPage page_failed;
  page_failed.request_id = 4;
  page_failed.reason = text;
  ev::LabelCatalog catalog_failed;
  catalog_failed.request_id = 5;
  catalog_failed.error = text;

  ev::RawMessageResult raw;
  raw.request_id = 3;
  raw.ok = true;
  raw.data_base64 = "AAAA";
  ev::AttachmentIndexPage page;
  page.request_id = 4;
  page.ok = true;
  page.next_cursor = "c";
  ev::LabelCatalog catalog;
  catalog.request_id = 5;
  catalog.catalog = core::LabelCatalog{};
  ev::Messages messages;
  messages.request_id = 6;
  ev::Delta delta;
  delta.account_id = core::AccountId{"a"};
  // Has a request id and is still not replaced: what decides is whether the event type is an
  // answer, not whether it carries an id.
  ev::ImportProgress progress;
  progress.request_id = 8;

  struct Case {
    const char* name;
    core::EngineEvent event;
    // Empty when the event is to be skipped without a replacement.
    std::optional<core::EngineEvent> expected;
  };
  const std::vector<Case> cases = {
      {"raw message keeps its own form", raw, raw_failed},
      {"attachment page reports a reason", page, page_failed},
      {"label catalog carries the error", catalog, catalog_failed},
      {"messages become a failed task result", messages, ev::TaskResult{6, false, text}},
      {"store write probe keeps its time", ev::StoreWriteProbe{7, true, 12, std::nullopt},
       ev::StoreWriteProbe{7, false, 12, text}},
      {"a delta answers no request", delta, std::nullopt},
      {"progress answers no request", progress, std::nullopt},
      {"a token request is the daemon's own", ev::TokenRequest{core::AccountId{"a"}, 1},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is simply passed in: the function does not measure the event, it only quotes the
    // number in its text.
    EXPECT_EQ(oversize_replacement(c.event, 70000000), c.expected);
  }
}

}  // namespace
}  // namespace orlin::writer
