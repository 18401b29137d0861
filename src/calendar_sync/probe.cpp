#include "calendar_sync/probe.h"

#include <boost/asio/this_coro.hpp>

#include "calendar_sync/sync_pass.h"
#include "core/protocol/events.h"

namespace orlin::calendar_sync {

boost::asio::awaitable<Result<std::uint64_t, std::string>> probe_calendar_account(
    store::CalendarAccountRecord record, core::CalendarCredential credential,
    calendar::CalDavHttpPtr http) {
  const auto creds = SessionCalendarCreds::for_account(record, std::move(credential));
  auto events = co_await fetch_events_for_account(std::move(http), std::move(record), creds,
                                                  default_sync_window());
  if (!events) co_return fail(events.error().text());
  co_return static_cast<std::uint64_t>(events->size());
}

namespace {

void refuse(const writer::EventSink& sink, std::uint64_t request_id, std::string text) {
  sink.emit(core::engine_event::TaskResult{request_id, false, std::move(text)});
}

boost::asio::awaitable<void> probe_task(writer::EventSink sink,
                                        core::Sender<CalendarProbeReady> hand_over,
                                        core::Clock& clock, ProbeRead read,
                                        CalendarProbeReady details) {
  store::CalendarAccountRecord record;
  record.account_id = details.account.account_id;
  record.provider = details.account.provider;
  record.email = details.account.email;
  record.display_name = details.account.display_name;
  record.write_enabled = details.account.write_enabled;
  record.config_json = details.config_json;
  record.created_at_ms = now_ms();

  // The limit covers the whole read, parsing its answer included. The read runs as a task
  // of its own, so that a read busy parsing a large answer holds its own strand and the
  // limit still ends the wait on this one; a read that finished after the limit (its end
  // seen late because parsing held the thread) proves nothing either.
  const auto deadline = clock.now() + kProbeLimit;
  auto reading =
      core::spawn(co_await boost::asio::this_coro::executor, read(record, details.credential));
  auto answer = co_await core::with_timeout(clock, kProbeLimit, reading.join());
  std::optional<std::string> why;
  if (!answer || clock.now() >= deadline) {
    reading.abort();
    why = "no answer within " + std::to_string(kProbeLimit.count()) + "s";
  } else if (!*answer) {
    why = core::task_error_text(answer->error());
  } else if (!**answer) {
    why = std::move(**answer).error();
  }
  if (why) {
    refuse(sink, details.request_id,
           "calendar account not saved: could not read " + record.account_id +
               " with these details: " + *why);
    co_return;
  }
  details.event_count = ***answer;
  const std::uint64_t request_id = details.request_id;
  if (!co_await hand_over.send(std::move(details))) {
    refuse(sink, request_id, std::string(kProbeAfterLoopEnded));
  }
}

}  // namespace

void spawn_calendar_probe(const boost::asio::any_io_executor& ex, writer::EventSink sink,
                          core::Sender<CalendarProbeReady> hand_over, core::Clock& clock,
                          ProbeRead read, std::uint64_t request_id,
                          core::CalendarAccountWire account, std::string config_json,
                          core::CalendarCredential credential) {
  CalendarProbeReady details{std::move(account), std::move(config_json), std::move(credential),
                             request_id, 0};
  // Nobody waits for the task: it answers or hands over by itself.
  (void)core::spawn(ex, probe_task(std::move(sink), std::move(hand_over), clock, std::move(read),
                                   std::move(details)));
}

}  // namespace orlin::calendar_sync
