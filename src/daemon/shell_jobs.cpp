// Shell jobs: the commands answered from the local store without an account task.

#include <boost/asio/this_coro.hpp>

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

asio::awaitable<void> ShellCommands::search_local(cc::SearchLocal c) {
  store::LocalSearchRequest request;
  request.query = c.query;
  if (c.account_id) request.account_id = c.account_id->text;
  request.control_query = c.control_query;
  request.limit = c.limit;
  auto outcome = co_await store_jobs::search_local(ctx_.engine.writer(), request);
  auto answer =
      store::local_search_answer(request, account::wall_ms(ctx_.clock), std::move(outcome));
  emit(ev::LocalSearchResults{c.request_id, std::move(answer.meta), std::move(answer.hits)});
}

asio::awaitable<void> ShellCommands::query_evidence(cc::QueryEvidence c) {
  auto evidence =
      co_await store_jobs::query_evidence(ctx_.engine.writer(), c.account_id.text, c.query);
  ev::EvidenceResults out;
  out.request_id = c.request_id;
  out.ok = evidence.has_value();
  if (evidence) {
    out.evidence = std::move(*evidence);
  } else {
    out.error = "the local store could not answer: " + evidence.error().display();
  }
  emit(std::move(out));
}

asio::awaitable<void> ShellCommands::message_timeline(cc::GetMessageTimeline c) {
  auto timeline = co_await store_jobs::message_timeline(ctx_.engine.writer(), c.account_id.text,
                                                        c.message_id.text);
  ev::MessageTimelineResult out;
  out.request_id = c.request_id;
  out.ok = timeline.has_value();
  if (timeline) {
    out.timeline = std::move(*timeline);
  } else {
    out.error = timeline.error().display();
  }
  emit(std::move(out));
}

asio::awaitable<void> ShellCommands::probe_store_write(std::uint64_t request_id) {
  const auto ex = co_await asio::this_coro::executor;
  // Nobody waits for the probe; it answers on its own.
  (void)core::spawn(ex, probe_write_task(ctx_.engine.writer(), ctx_.sink, &ctx_.clock, request_id));
}

}  // namespace orlin::daemon
