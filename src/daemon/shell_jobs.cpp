// Shell jobs: the commands answered from the local store without an account task.

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "core/text.h"
#include "daemon/shell.h"
#include "daemon/store_jobs.h"
#include "store/local_search.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

namespace {

// Times one write through the store; a task of its own so that a slow store holds up only
// this answer. The time includes the wait for a pool thread and the store lock.
asio::awaitable<void> probe_write_task(writer::StoreWriter writer, writer::EventSink sink,
                                       core::Clock* clock, std::uint64_t request_id) {
  const auto start = clock->now();
  auto written = co_await store_jobs::probe_write(writer);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
  const std::uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  ev::StoreWriteProbe probe{request_id, written.has_value(), ms, std::nullopt};
  if (!written) probe.error = written.error().display();
  sink.emit(std::move(probe));
}

}  // namespace

namespace {

// The read jobs answer from tasks of their own: the store's pool and lock may be busy (a
// sync applying, an import writing), and the read loop goes on reading frames meanwhile.
// Each takes what it needs by value and answers exactly once, when its store call returns.

asio::awaitable<void> search_local_task(writer::StoreWriter writer, writer::EventSink sink,
                                        core::Clock* clock, cc::SearchLocal c) {
  store::LocalSearchRequest request;
  request.query = c.query;
  if (c.account_id) request.account_id = c.account_id->text;
  request.control_query = c.control_query;
  request.limit = c.limit;
  auto outcome = co_await store_jobs::search_local(writer, request);
  auto answer = store::local_search_answer(request, account::wall_ms(*clock), std::move(outcome));
  sink.emit(ev::LocalSearchResults{c.request_id, std::move(answer.meta), std::move(answer.hits)});
}

asio::awaitable<void> query_evidence_task(writer::StoreWriter writer, writer::EventSink sink,
                                          cc::QueryEvidence c) {
  auto evidence = co_await store_jobs::query_evidence(writer, c.account_id.text, c.query);
  ev::EvidenceResults out;
  out.request_id = c.request_id;
  out.ok = evidence.has_value();
  if (evidence) {
    out.evidence = std::move(*evidence);
  } else {
    out.error = "the local store could not answer: " + evidence.error().display();
  }
  sink.emit(std::move(out));
}

asio::awaitable<void> message_timeline_task(writer::StoreWriter writer, writer::EventSink sink,
                                            cc::GetMessageTimeline c) {
  auto timeline =
      co_await store_jobs::message_timeline(writer, c.account_id.text, c.message_id.text);
  ev::MessageTimelineResult out;
  out.request_id = c.request_id;
  out.ok = timeline.has_value();
  if (timeline) {
    out.timeline = std::move(*timeline);
  } else {
    out.error = timeline.error().display();
  }
  sink.emit(std::move(out));
}

// The engine outlives every store read: shutdown waits for them before it goes.
asio::awaitable<void> list_calendar_events_task(Engine* engine, writer::EventSink sink,
                                                cc::ListCalendarEvents c) {
  (void)co_await engine->dispatch_async(core::ClientCommand{std::move(c)}, sink);
}

}  // namespace

void ShellCommands::start_store_read(const asio::any_io_executor& ex,
                                     asio::awaitable<void> read) {
  // Reads that have answered are let go as new ones start, so the list stays short.
  std::erase_if(store_reads_, [](core::JoinHandle<void>& h) { return h.try_join().has_value(); });
  store_reads_.push_back(core::spawn(ex, std::move(read)));
}

asio::awaitable<void> ShellCommands::finish_store_reads() {
  while (!store_reads_.empty()) {
    (void)co_await store_reads_.back().join();
    store_reads_.pop_back();
  }
}

asio::awaitable<void> ShellCommands::search_local(cc::SearchLocal c) {
  start_store_read(co_await asio::this_coro::executor,
                   search_local_task(ctx_.engine.writer(), ctx_.sink, &ctx_.clock, std::move(c)));
}

asio::awaitable<void> ShellCommands::query_evidence(cc::QueryEvidence c) {
  start_store_read(co_await asio::this_coro::executor,
                   query_evidence_task(ctx_.engine.writer(), ctx_.sink, std::move(c)));
}

asio::awaitable<void> ShellCommands::message_timeline(cc::GetMessageTimeline c) {
  start_store_read(co_await asio::this_coro::executor,
                   message_timeline_task(ctx_.engine.writer(), ctx_.sink, std::move(c)));
}

asio::awaitable<void> ShellCommands::list_calendar_events(cc::ListCalendarEvents c) {
  start_store_read(co_await asio::this_coro::executor,
                   list_calendar_events_task(&ctx_.engine, ctx_.sink, std::move(c)));
}

asio::awaitable<void> ShellCommands::probe_store_write(std::uint64_t request_id) {
  const auto ex = co_await asio::this_coro::executor;
  // Nobody waits for the probe; it answers on its own.
  (void)core::spawn(ex, probe_write_task(ctx_.engine.writer(), ctx_.sink, &ctx_.clock, request_id));
}

}  // namespace orlin::daemon
