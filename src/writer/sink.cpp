/*
 * Carries engine events from their emitters to the host as frames on one output. Sinks push into
 * an unbounded channel; a single coroutine takes the events out, encodes each one and hands the
 * bytes to a `ByteOutput` until the whole frame is accepted. When encoding is refused, a failure
 * answer with the same request id goes out instead, or nothing if the event answers no request. A
 * `false` from the write helpers means the output can no longer be used and ends the loop, whereas
 * a skipped event counts as success.
 */
#include "writer/sink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log.h"
#include "writer/dispatch.h"

namespace orlin::writer {
namespace asio = boost::asio;
namespace ev = core::engine_event;

EventChannel channel(const asio::any_io_executor& ex) {
  auto [sender, receiver] = core::make_unbounded_channel<core::EngineEvent>(ex);
  return EventChannel{EventSink(std::move(sender)), std::move(receiver)};
}

// Stops at the first attempt that yields nothing, so an event that another thread emits while the
// loop runs may still be included.
std::vector<core::EngineEvent> take_queued(EventReceiver& receiver) {
  std::vector<core::EngineEvent> out;
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) return out;
    out.push_back(std::move(*next));
  }
}

namespace {

class FdOutput final : public ByteOutput {
 public:
  FdOutput(const asio::any_io_executor& ex, int fd) : stream_(ex, fd) {}
  // The descriptor belongs to the process (standard output), not to this object.
  ~FdOutput() override { (void)stream_.release(); }

  asio::awaitable<Result<std::size_t, std::error_code>> write_some(
      std::string_view bytes) override {
    // `as_tuple` delivers the error as a value, so a broken pipe becomes a failed `Result` and not
    // an exception thrown through the writer task.
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(std::error_code(ec));
    co_return n;
  }

  // Writes go straight to the descriptor; nothing is buffered on this side.
  asio::awaitable<Result<void, std::error_code>> flush() override {
    co_return Result<void, std::error_code>();
  }

 private:
  // Would close the descriptor in its own destructor, which is why the destructor above releases
  // it first.
  asio::posix::stream_descriptor stream_;
};

// True when every byte was written; false on an error or a write that accepted nothing.
asio::awaitable<bool> write_all(ByteOutput& out, std::string_view bytes) {
  // One call may take only part of the data: if 7 of 10 bytes are accepted, the next round offers
  // the remaining 3. Empty input succeeds without any write.
  while (!bytes.empty()) {
    auto n = co_await out.write_some(bytes);
    // A write that accepts nothing must count as failure, since `bytes` would never shrink and the
    // loop would not end.
    if (!n || *n == 0) co_return false;
    // The clamp guards against an output that reports more than it was offered; removing more than
    // the view holds is undefined behaviour.
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  co_return true;
}

std::string too_large_text(std::size_t frame_len) {
  return "the answer was too large to send: " + std::to_string(frame_len) +
         " bytes exceed the frame limit of " + std::to_string(kMaxFrameLen) + " bytes";
}

core::EngineEvent failed_task(std::uint64_t request_id, std::string text) {
  return ev::TaskResult{request_id, false, std::move(text)};
}

}  // namespace

std::shared_ptr<ByteOutput> fd_output(const asio::any_io_executor& ex, int fd) {
  return std::make_shared<FdOutput>(ex, fd);
}

std::optional<core::EngineEvent> oversize_replacement(const core::EngineEvent& event,
                                                      std::size_t frame_len) {
  // Built once before the visit. Only the branch for the actual event type runs, so the text is
  // moved from at most once.
  std::string text = too_large_text(frame_len);
  return std::visit(
      [&](const auto& e) -> std::optional<core::EngineEvent> {
        using T = std::decay_t<decltype(e)>;
        // Answers whose own form can carry a failure.
        if constexpr (std::is_same_v<T, ev::MessageTimelineResult> ||
                      std::is_same_v<T, ev::EvidenceResults> ||
                      std::is_same_v<T, ev::RawMessageResult> ||
                      std::is_same_v<T, ev::AttachmentResult> ||
                      std::is_same_v<T, ev::RuleResult> ||
                      std::is_same_v<T, ev::AccountProbeResult>) {
          // Starts from a blank event and takes over only the request id, so the payload that made
          // the frame too long is left behind.
          T out;
          out.request_id = e.request_id;
          out.ok = false;
          out.error = std::move(text);
          return out;
        } else if constexpr (std::is_same_v<T, ev::StoreWriteProbe>) {
          // The measured time is kept, because it stays meaningful when the answer fails.
          return ev::StoreWriteProbe{e.request_id, false, e.elapsed_ms, std::move(text)};
        } else if constexpr (std::is_same_v<T, ev::AttachmentIndexPage>) {
          ev::AttachmentIndexPage out;
          out.request_id = e.request_id;
          out.reason = std::move(text);
          return out;
        } else if constexpr (std::is_same_v<T, ev::ExportFinished>) {
          // Copied whole, unlike the other forms, so everything except `ok` and `reason` is what
          // the export reported.
          ev::ExportFinished out = e;
          out.ok = false;
          out.reason = std::move(text);
          return out;
        } else if constexpr (std::is_same_v<T, ev::LabelCatalog> ||
                             std::is_same_v<T, ev::Snoozed> ||
                             std::is_same_v<T, ev::ScheduledSend> ||
                             std::is_same_v<T, ev::CalendarEvents> ||
                             std::is_same_v<T, ev::CalendarEventResult> ||
                             std::is_same_v<T, ev::MeetingBriefResult>) {
          // These get no `ok` assignment; the filled `error` is what marks the failure.
          T out;
          out.request_id = e.request_id;
          out.error = std::move(text);
          return out;
        } else if constexpr (std::is_same_v<T, ev::ThreadHeaders> ||
                             std::is_same_v<T, ev::Messages> ||
                             std::is_same_v<T, ev::MessageResult> ||
                             std::is_same_v<T, ev::SearchResults> ||
                             std::is_same_v<T, ev::LocalSearchResults> ||
                             std::is_same_v<T, ev::TaskResult> ||
                             std::is_same_v<T, ev::ResendPreview> ||
                             std::is_same_v<T, ev::ScheduledSends> ||
                             std::is_same_v<T, ev::OfflineOps> || std::is_same_v<T, ev::Accounts> ||
                             std::is_same_v<T, ev::Settings> || std::is_same_v<T, ev::Rules> ||
                             std::is_same_v<T, ev::LocalRules> ||
                             std::is_same_v<T, ev::OutOfOffice> ||
                             std::is_same_v<T, ev::Contacts> ||
                             std::is_same_v<T, ev::CalendarAccounts>) {
          // These have their answer replaced by a task result, so the host must match it by
          // request id and not by event type.
          return failed_task(e.request_id, std::move(text));
        } else {
          // Status reports, progress, the extra send warnings of an answered send and the
          // daemon's own requests to the host answer no request: they are only skipped.
          return std::nullopt;
        }
      },
      event);
}

namespace {

// Frames and writes one event (or its replacement); false when the output failed.
asio::awaitable<bool> write_one(ByteOutput& out, const core::EngineEvent& event) {
  auto frame = encode_event_frame(event);
  if (!frame) {
    log_line(LogComponent::Engined, "dropping unencodable event: " + frame.error().text());
    // The length the encoder refused goes into the text the host receives.
    auto replacement = oversize_replacement(event, frame.error().frame.length);
    // True although nothing was written: the stream still ends on a frame boundary, so the writer
    // can go on with the next event.
    if (!replacement) co_return true;
    frame = encode_event_frame(*replacement);
    // Substitution is tried once; a replacement that cannot be encoded either is dropped without a
    // second log line.
    if (!frame) co_return true;
  }
  // After a failure part of the frame may already be out. Another frame behind it would be read as
  // the rest of this one, so the writer has to stop.
  if (!co_await write_all(out, *frame)) co_return false;
  (void)co_await out.flush();
  co_return true;
}

}  // namespace

// Takes the receiver by value and shares ownership of `out`, so both live as long as the
// coroutine, whatever the caller does meanwhile.
asio::awaitable<void> write_events_to(EventReceiver receiver, std::shared_ptr<ByteOutput> out,
                                      std::optional<core::Receiver<std::monostate>> drain) {
  for (;;) {
    std::optional<core::EngineEvent> event;
    if (drain) {
      auto next = co_await core::select(receiver, *drain);
      // Index 1 is the drain signal. Its content is not looked at, so a closed channel and a
      // received value have the same effect.
      if (next.index() == 1) {
        // The queue is emptied into a vector before the first write, so events emitted during
        // these writes are not picked up and steady emitters cannot delay the end.
        for (const auto& queued : take_queued(receiver)) {
          if (!co_await write_one(*out, queued)) co_return;
        }
        (void)co_await out->flush();
        co_return;
      }
      // Index 0 holds an optional itself, so a closed event channel arrives here as an empty
      // `event`, just as it does from `recv` below.
      event = std::move(std::get<0>(next));
    } else {
      event = co_await receiver.recv();
    }
    // Empty means that no sink is left and the queue has been read to its end.
    if (!event) {
      (void)co_await out->flush();
      co_return;
    }
    if (!co_await write_one(*out, *event)) co_return;
  }
}

}  // namespace orlin::writer
