// Task execution: the three roads of a mail task (draft discard, the offline queue, the
// unqueued road), the server call with its reconnect safety net, and the pass-throughs.
#include "account/task_execution.h"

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

ProviderError store_error(const store::StoreError& e) { return ProviderError::store(e.display()); }

bool is_folder_task(const core::MailTask& t) {
  return std::holds_alternative<mt::CreateFolder>(t) ||
         std::holds_alternative<mt::RenameFolder>(t) || std::holds_alternative<mt::DeleteFolder>(t);
}

}  // namespace

bool is_not_connected(const ProviderError& error) {
  return error.kind() == ProviderError::Kind::Auth &&
         error.detail().find("not connected") != std::string::npos;
}

ProviderError uncertain_after_lost_session(const mt::SendDraft& /*task*/,
                                           const ProviderError& error) {
  return ProviderError::network(fmt::format(
      "[send-uncertain] the message was handed to the outgoing mail server and the mailbox "
      "connection then dropped, so it may already have been delivered \u2014 check Sent before "
      "resending. Orlin will NOT resend it automatically ({})",
      error.text()));
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::execute(
    core::MailTask task, const writer::EventSink& sink, TaskOrigin origin) {
  if (auto* discard = std::get_if<mt::DiscardDraft>(&task)) {
    co_return co_await discard_draft(std::move(discard->draft_id), sink);
  }
  if (is_queueable(task)) {
    auto queued = opqueue->enqueue(account_id(), task);
    if (!queued) co_return fail(store_error(queued.error()));
    std::int64_t op_id = 0;
    if (auto* i = std::get_if<enqueue_outcome::Inserted>(&*queued)) {
      op_id = i->op_id;
    } else if (auto* c = std::get_if<enqueue_outcome::Coalesced>(&*queued)) {
      op_id = c->op_id;
    } else {
      co_return fail(ProviderError::store("queueable task failed to enqueue"));
    }
    auto row = opqueue->get(op_id);
    if (!row) co_return fail(store_error(row.error()));
    if (!*row)
      co_return fail(ProviderError::store(fmt::format("op {} missing after enqueue", op_id)));
    // After coalescing the row holds the newest wish for the message: that is what runs.
    auto run = OfflineOpQueue::task_of(**row);
    if (!run) co_return fail(store_error(run.error()));
    const std::string target = (*row)->target_key;

    // Earlier operations of the same message go first, whatever their backoff.
    auto preds = opqueue->live_predecessors(account_id(), target, op_id);
    if (!preds) co_return fail(store_error(preds.error()));
    for (auto& pred : *preds) {
      const std::int64_t pred_id = pred.id;
      if (co_await replay_one_op(std::move(pred), sink)) continue;
      auto live = opqueue->is_live(pred_id);
      if (!live) co_return fail(store_error(live.error()));
      // Still waiting for a retry: the new operation stays queued behind it.
      if (*live) co_return Result<void, ProviderError>();
    }
    auto left = opqueue->live_predecessors(account_id(), target, op_id);
    if (!left) co_return fail(store_error(left.error()));
    if (!left->empty()) co_return Result<void, ProviderError>();
    if (auto c = opqueue->claim_inflight(op_id); !c) co_return fail(store_error(c.error()));
    fault_point("queue.claimed");

    auto done = co_await execute_remote_with_safety_net(*run, sink);
    if (done) {
      fault_point("queue.applied");
      // The server already applied the change: a failure to record it is reported, and the
      // next replay finishes the row without contacting the server again.
      if (auto a = opqueue->mark_remote_acked(op_id); !a) co_return fail(store_error(a.error()));
      fault_point("queue.acked");
      if (auto d = opqueue->mark_done(op_id); !d) co_return fail(store_error(d.error()));
      co_await write_through_accepted_star(*run);
      co_return Result<void, ProviderError>();
    }
    auto cls = opqueue->apply_failure_for(op_id, *run, done.error());
    if (!cls) co_return fail(store_error(cls.error()));
    if (*cls == FailureClass::Retry) co_return Result<void, ProviderError>();
    emit_offline_op_failed(sink, op_id, &*run, *cls, done.error().text());
    co_return fail(std::move(done).error());
  }

  const bool folder = is_folder_task(task);
  const bool send = std::holds_alternative<mt::SendDraft>(task);
  auto result = co_await execute_unqueued(std::move(task), sink, origin);
  if (folder && result) rediscovery_requested = true;
  if (send) co_await replay_opqueue_chains(sink, false);
  co_return result;
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::execute_remote_with_safety_net(
    core::MailTask task, const writer::EventSink& /*sink*/) {
  task = remote_leg(std::move(task));
  if (const auto* send = std::get_if<mt::SendDraft>(&task)) {
    // A send is never made unrecorded: without a journal a restart could not tell whether
    // it left, so it is refused before anything is handed over.
    auto journal = send_journal();
    if (!journal) co_return fail(ProviderError::unsupported(std::string(kNoJournalRefusal)));
    auto sent =
        co_await sending::with_send_journal(std::move(journal), provider->execute_task(task));
    if (sent || !is_not_connected(sent.error())) co_return sent;
    // The session dropped during the send: reconnect (which settles what the journal
    // knows), and never hand the message over again.
    (void)co_await connect_journaled();
    co_return fail(uncertain_after_lost_session(*send, sent.error()));
  }
  auto first = co_await provider->execute_task(task);
  if (first || !is_not_connected(first.error())) co_return first;
  auto reconnected = co_await connect_journaled();
  if (!reconnected) co_return reconnected;
  co_return co_await provider->execute_task(std::move(task));
}

boost::asio::awaitable<void> AccountRuntime::write_through_accepted_star(core::MailTask task) {
  const auto* star = std::get_if<mt::SetStarred>(&task);
  if (!star || !store) co_return;
  auto written = co_await store->with_store([account = account_id(), message = star->message_id,
                                             starred = star->starred](store::MailStore& s) {
    return s.set_message_starred(account, message, starred);
  });
  if (!written) {
    log_line(LogComponent::Engined,
             fmt::format("star on {} applied on the server but could not be recorded locally ({}); "
                         "the next body fetch restores it",
                         star->message_id.text, written.error().display()));
  }
}

void AccountRuntime::emit_offline_op_failed(const writer::EventSink& sink, std::int64_t op_id,
                                            const core::MailTask* task, FailureClass cls,
                                            const std::string& error) const {
  if (cls == FailureClass::Retry) return;
  core::engine_event::OfflineOpFailed event;
  event.op_id = op_id;
  event.account_id = summary.account_id;
  event.kind = task ? core::offline_op_kind(*task) : core::OfflineOpKind::Unknown;
  if (task) event.message_id = core::offline_op_target(*task);
  event.status =
      cls == FailureClass::Dead ? core::OfflineOpStatus::Dead : core::OfflineOpStatus::Failed;
  event.error = error;
  sink.emit(std::move(event));
}

boost::asio::awaitable<Result<core::CreatedRule, ProviderError>> AccountRuntime::create_rule(
    core::MailRule rule) {
  co_return co_await provider->create_rule(std::move(rule));
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::delete_rule(
    std::string rule_id) {
  co_return co_await provider->delete_rule(std::move(rule_id));
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, ProviderError>>
AccountRuntime::fetch_attachment(core::MessageId message_id, std::string attachment_id) {
  auto first = co_await provider->fetch_attachment(message_id, attachment_id);
  if (first || !is_not_connected(first.error())) co_return first;
  // The session dropped since the last cycle: open it again once and ask again.
  auto reconnected = co_await connect_journaled();
  if (!reconnected) co_return fail(std::move(reconnected).error());
  co_return co_await provider->fetch_attachment(std::move(message_id), std::move(attachment_id));
}

}  // namespace orlin::account
