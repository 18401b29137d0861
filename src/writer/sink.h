#pragma once
// The event sink: the one way any part of the daemon reports to the host, and the single
// writer task that frames those reports onto standard output.
//
// `EventSink` is a cheap, copyable sender on an unbounded channel of `EngineEvent`s. Any
// task or thread may emit, also while holding the store lock: `emit` never blocks, never
// waits for the writer and reports nothing back; once the writer has ended, events are
// dropped silently. Events of one emitter reach the host in the order it emitted them;
// events of different emitters in the order they entered the channel. The channel closes
// when the last sink copy is destroyed; what is queued by then is still written.
//
// `write_events_to` is the body of the writer task, the only code that writes standard
// output, so frames never interleave. It flushes after every frame, ends silently on the
// first failed or zero-length write, and skips an event too large to frame with one line
// on standard error. An oversized answer to a request is not lost: the request gets its
// failure answer instead (see `oversize_replacement`), so it is still answered once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/protocol/events.h"
#include "core/result.h"
#include "core/runtime.h"

namespace orlin::writer {

class EventSink {
 public:
  explicit EventSink(core::UnboundedSender<core::EngineEvent> sender)
      : sender_(std::move(sender)) {}

  // Queues one event. Never blocks; silently drops the event once the writer has ended.
  void emit(core::EngineEvent event) const { (void)sender_.send(std::move(event)); }

 private:
  core::UnboundedSender<core::EngineEvent> sender_;
};

// One `contacts_changed` per account id, in order: what follows a stored batch whose
// messages taught the store new contacts (the ids `StoreWriter::persist_batch` returns).
inline void emit_contacts_changed(const EventSink& sink, std::vector<core::AccountId> account_ids) {
  for (auto& id : account_ids) sink.emit(core::engine_event::ContactsChanged{std::move(id)});
}

using EventReceiver = core::UnboundedReceiver<core::EngineEvent>;

struct EventChannel {
  EventSink sink;
  EventReceiver receiver;
};

// A new event channel. Nothing reads it until a writer is started on the receiver; events
// emitted before then wait in order. The execution context of `ex` must outlive both ends.
EventChannel channel(const boost::asio::any_io_executor& ex);

// Every event queued right now, oldest first, without waiting (for tests and tools that
// collect what a component emitted).
std::vector<core::EngineEvent> take_queued(EventReceiver& receiver);

// Where frames go: standard output in the daemon, a recording fake in tests. Used by one
// task at a time.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  // Writes a prefix of `bytes` (at least one byte unless it fails) and says how many.
  virtual boost::asio::awaitable<Result<std::size_t, std::error_code>> write_some(
      std::string_view bytes) = 0;
  // Pushes out anything the output itself buffers.
  virtual boost::asio::awaitable<Result<void, std::error_code>> flush() = 0;
};

// Standard output (or any descriptor) written asynchronously on `ex`: a host that stops
// reading holds up only the writer task. The descriptor is left open when this is destroyed.
std::shared_ptr<ByteOutput> fd_output(const boost::asio::any_io_executor& ex, int fd);

// The writer task: frames and writes every event until the channel is closed and drained
// (then flushes once) or a write fails (then ends at once, dropping what is queued).
// `drain`, when given, ends it too: once it is closed (or receives a value) the writer
// writes everything queued at that moment, flushes and ends, although sinks may remain
// (tasks nobody waits for at shutdown); their later events are dropped silently.
boost::asio::awaitable<void> write_events_to(
    EventReceiver receiver, std::shared_ptr<ByteOutput> out,
    std::optional<core::Receiver<std::monostate>> drain = std::nullopt);

// What replaces an event whose frame would exceed the frame limit (`frame_len` is its
// serialized length): for an answer to a host request, that request's failure answer with
// the same request id, in the event's own form where it has an error field and as a
// failed `task_result` otherwise; none for events that answer no request (status reports,
// progress, the daemon's own token requests), which are only skipped.
std::optional<core::EngineEvent> oversize_replacement(const core::EngineEvent& event,
                                                      std::size_t frame_len);

}  // namespace orlin::writer
