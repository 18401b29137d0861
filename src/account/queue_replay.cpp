// Queue replay and reconnect: queued operations carried out later, per message and in the
// order the host asked for them; the reconnect that ends with a replay of every chain; the
// connect call every reconnect uses, with the account's send journal current.
#include <fmt/format.h>

#include "account/account_runtime.h"
#include "account/fault_points.h"
#include "account/snooze.h"
#include "core/log.h"
#include "core/protocol/events.h"

namespace orlin::account {

namespace mt = core::mail_task;
using core::ProviderError;

namespace {
void log_engined(const std::string& text) { log_line(LogComponent::Engined, text); }
}  // namespace

boost::asio::awaitable<void> AccountRuntime::replay_opqueue_chains(const writer::EventSink& sink,
                                                                   bool replay_all) {
  auto chains = opqueue->replay_groups(account_id(), replay_all);
  if (!chains) {
    log_engined(fmt::format("offline opqueue list failed for {}: {}", account_id(),
                            chains.error().display()));
    co_return;
  }
  for (auto& chain : *chains) {
    // Only the head decides whether a chain is due; the rest follow it at once, and stop
    // behind the first operation that is not finished.
    for (auto& row : chain) {
      if (!co_await replay_one_op(std::move(row), sink)) break;
    }
  }
}

boost::asio::awaitable<bool> AccountRuntime::replay_one_op(store::OpQueueRow row,
                                                           const writer::EventSink& sink) {
  const std::int64_t id = row.id;
  if (row.remote_acked) {
    // The server applied it before the acknowledgement was completed: finish it only.
    if (auto d = opqueue->mark_done(id); !d) {
      log_engined(fmt::format("opqueue mark_done({}) failed: {}", id, d.error().display()));
    }
    co_return true;
  }
  auto task = OfflineOpQueue::task_of(row);
  if (!task) {
    const std::string text = "corrupt task_json: " + task.error().display();
    (void)opqueue->mark_failed(id, text);
    emit_offline_op_failed(sink, id, nullptr, FailureClass::Failed, text);
    co_return false;
  }
  if (auto c = opqueue->claim_inflight(id); !c) {
    log_engined(fmt::format("opqueue claim({}) failed: {}", id, c.error().display()));
    co_return false;
  }
  fault_point("queue.claimed");

  // Once, without a safety net or a journal: a lost session is a failure like any other.
  Result<void, ProviderError> done;
  if (auto* discard = std::get_if<mt::DiscardDraft>(&*task)) {
    done = co_await discard_draft(discard->draft_id, sink);
  } else {
    done = co_await provider->execute_task(remote_leg(*task));
  }
  if (done) {
    fault_point("queue.applied");
    auto recorded = opqueue->mark_remote_acked(id);
    if (recorded) {
      fault_point("queue.acked");
      recorded = opqueue->mark_done(id);
    }
    if (recorded) {
      co_await write_through_accepted_star(std::move(*task));
      co_return true;
    }
    const std::string error = recorded.error().display();
    log_engined(fmt::format("opqueue ack({}) failed for {}: {}", id, account_id(), error));
    sink.emit(core::engine_event::SyncStatus{
        summary.account_id,
        core::sync_state::Error{fmt::format(
            "an offline change applied on the server but could not be recorded locally ({}); "
            "later changes to that message are held until it is",
            error)}});
    co_return false;
  }
  auto cls = opqueue->apply_failure_for(id, *task, done.error());
  if (!cls) {
    log_engined(fmt::format("opqueue apply_failure({}) failed: {}", id, cls.error().display()));
  } else {
    emit_offline_op_failed(sink, id, &*task, *cls, done.error().text());
  }
  co_return false;
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::reconnect(
    const writer::EventSink& sink) {
  sink.emit(core::engine_event::SyncStatus{summary.account_id, core::sync_state::Connecting{}});
  auto connected = co_await connect_journaled();
  if (!connected) co_return connected;
  auto identities = co_await provider->list_send_as_identities();
  if (identities && *identities != summary.send_as_identities) {
    summary.send_as_identities = std::move(*identities);
    sink.emit(core::engine_event::AccountState{summary.account_id,
                                               core::account_lifecycle::Updated{summary}});
  }
  co_await replay_opqueue_chains(sink, true);
  co_return Result<void, ProviderError>();
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::connect_journaled() {
  // With the journal current the backend can settle sends a restart interrupted.
  if (auto journal = send_journal()) {
    co_return co_await sending::with_send_journal(std::move(journal), provider->connect());
  }
  co_return co_await provider->connect();
}

std::unique_ptr<AccountRuntime> AccountRuntime::with_resend_recovery(
    std::unique_ptr<AccountRuntime> rt, std::vector<store::ResendJob> jobs) {
  rt->resend_jobs = std::move(jobs);
  return rt;
}

}  // namespace orlin::account
