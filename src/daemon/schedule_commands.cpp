// The host commands about work that waits: surfaced offline operations, sends scheduled
// for later, snoozed threads and sends whose outcome the user must resolve. Answered in the
// shell from the offline queue (synchronous calls under the queue's own lock) and, where
// the main store is needed, one store job.

#include <algorithm>

#include "account/send_later.h"
#include "account/send_resolve.h"
#include "account/snooze.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/shell.h"
#include "daemon/store_jobs.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

namespace {
core::EngineEvent ok(std::uint64_t request_id) { return ev::TaskResult{request_id, true, std::nullopt}; }
}  // namespace

// Refuses in three steps before anything is deleted: the row cannot be read, no such row exists,
// or the row belongs to another account. Each path emits one TaskResult and returns, so the
// request is answered once.
asio::awaitable<void> ShellCommands::dismiss_offline_op(cc::DismissOfflineOp c) {
  account::OfflineOpQueue& queue = *ctx_.state.queue;
  const std::string n = std::to_string(c.op_id);
  auto row = queue.get(c.op_id);
  if (!row) {
    emit(account::fail_task(c.request_id, "dismiss offline op " + n + " failed: " + row.error().display()));
    co_return;
  }
  // The outer result tells whether the queue could be read, the inner optional whether the row
  // exists. The order of the tests matters, because a failed result holds no optional to look
  // into.
  if (!*row) {
    emit(account::fail_task(c.request_id, "dismiss offline op: unknown op " + n));
    co_return;
  }
  // Op ids are looked up without an account, so ownership is checked here. If op 7 belongs to
  // account a and the command names account b, the row stays and the command fails.
  if ((*row)->account_id != c.account_id.text) {
    emit(account::fail_task(c.request_id,
                            "dismiss offline op: row belongs to a different account (fail-closed)"));
    co_return;
  }
  auto gone = queue.dismiss(c.op_id);
  emit(gone ? ok(c.request_id)
            : account::fail_task(c.request_id, "dismiss offline op " + n + " failed: " +
                                                   gone.error().display()));
}

// Collects two kinds of rows for each account that has a handle: the surfaced operations and the
// sends awaiting confirmation. An account whose rows cannot be read is logged and passed over, so
// one failure does not cost the other accounts their entries.
asio::awaitable<void> ShellCommands::list_offline_ops(std::uint64_t request_id) {
  account::OfflineOpQueue& queue = *ctx_.state.queue;
  std::vector<core::OfflineOpFailure> ops;
  for (const auto& [id, handle] : handles_) {
    auto surfaced = queue.list_surfaced(id);
    if (!surfaced) {
      log_line(LogComponent::Engined,
               "opqueue list_surfaced(" + id + ") failed: " + surfaced.error().display());
      // Leaves the whole account out, its awaiting-confirm rows included, as the second read below
      // is not reached.
      continue;
    }
    for (const store::OpQueueRow& row : *surfaced) {
      core::OfflineOpFailure f;
      f.op_id = row.id;
      f.account_id = core::AccountId{id};
      // When the row yields no task, kind and message_id keep their defaults, but the row is still
      // listed, so the user can see and dismiss it by op_id.
      if (auto task = account::OfflineOpQueue::task_of(row)) {
        f.kind = core::offline_op_kind(*task);
        f.message_id = core::offline_op_target(*task);
      }
      // Only kDead is told apart; a surfaced row with another status is reported as Failed.
      f.status = row.status == store::op_status::kDead ? core::OfflineOpStatus::Dead
                                                       : core::OfflineOpStatus::Failed;
      f.error = row.last_error.value_or("the provider rejected this change");
      ops.push_back(std::move(f));
    }
    auto parked = account::awaiting_confirm_rows(queue, id);
    if (!parked) {
      log_line(LogComponent::Engined,
               "opqueue awaiting-confirm list (" + id + ") failed: " + parked.error().display());
      // Only the awaiting-confirm rows are missing here; the surfaced rows of this account are
      // already in ops and stay in the answer.
      continue;
    }
    // These rows arrive as an id and a reason only, hence the Unknown kind and the absent message
    // id. The reason takes the place of the error text.
    for (auto& [op_id, reason] : *parked) {
      ops.push_back(core::OfflineOpFailure{op_id, core::AccountId{id}, core::OfflineOpKind::Unknown,
                                           std::nullopt, core::OfflineOpStatus::Failed,
                                           std::move(reason)});
    }
  }
  emit(ev::OfflineOps{request_id, std::move(ops)});
  co_return;
}

// Answers with one Snoozed event in every case, carrying either the items or an error text.
asio::awaitable<void> ShellCommands::list_snoozed(cc::ListSnoozed c) {
  const std::string& id = c.account_id.text;
  auto items = account::list_snoozed(*ctx_.state.queue, id);
  ev::Snoozed out;
  out.request_id = c.request_id;
  // Tested before the outcome of the queue read, so an account the engine does not know is
  // reported as unknown even when the read succeeded with an empty list or failed.
  if (!ctx_.engine.has_account(id)) {
    out.error = "unknown account: " + id;
  } else if (!items) {
    out.error = "could not read snoozed mail for " + id + ": " + items.error().display();
  } else {
    out.items = std::move(*items);
  }
  emit(std::move(out));
  co_return;
}

// Nothing is written to the queue until the account is known and the store shows no send record
// for the draft. The host gets its answer once the row is queued or refused; waking the account
// comes after that and cannot change the answer.
asio::awaitable<void> ShellCommands::schedule_send(cc::ScheduleSend c) {
  const std::string& id = c.account_id.text;
  if (!ctx_.engine.has_account(id)) {
    emit(account::fail_task(c.request_id, "send-later refused: unknown account " + id +
                                              " \u2014 nothing was scheduled"));
    co_return;
  }
  // Asks the main store, since the offline queue does not hold the send records. A failed read is
  // a refusal: without the record it cannot be told whether the draft has gone out already, and
  // queueing it could deliver it twice.
  auto record = co_await store_jobs::get_submission(ctx_.engine.writer(), c.draft_id);
  if (!record) {
    emit(account::fail_task(c.request_id, "send-later refused: the send record for draft '" +
                                              c.draft_id + "' could not be read (" +
                                              record.error().display() +
                                              ") \u2014 nothing was scheduled"));
    co_return;
  }
  // The mere existence of a record refuses the request, whatever state the record is in.
  if (*record) {
    emit(account::fail_task(c.request_id,
                            "send-later refused: draft '" + c.draft_id +
                                "' already has a send record (it was sent, or its delivery is "
                                "uncertain) \u2014 nothing was scheduled"));
    co_return;
  }
  account::SendLaterRequest request;
  request.draft_id = c.draft_id;
  request.rfc822 = std::move(c.rfc822);
  request.intent = std::move(c.intent);
  request.subject = std::move(c.subject);
  request.recipients = std::move(c.recipients);
  // Surrounding white space is cut off, and an identity made only of white space counts as none
  // given. For example, "  work " becomes "work", while "   " leaves request.from_identity unset.
  if (c.from_identity) {
    const std::string_view trimmed = core::trim_white_space(*c.from_identity);
    if (!trimmed.empty()) request.from_identity = std::string(trimmed);
  }
  request.send_at_ms = c.send_at_ms;
  request.confirm_expires_ms = c.confirm_expires_ms;
  auto queued = account::enqueue_send_later(*ctx_.state.queue, id, request);
  // Answered before the wake, so the host does not wait for room in the account's channel. On
  // failure there is no new row, hence nothing to wake the loop for.
  emit(queued ? ok(c.request_id) : account::fail_task(c.request_id, queued.error().display()));
  if (!queued) co_return;
  // The account's loop times its waits by the schedules it knew when the wait began; a send
  // due sooner than that wait ends would otherwise leave minutes late. A wake ends the wait,
  // and the loop's next wait is measured against the new send.
  if (auto it = handles_.find(id); it != handles_.end()) {
    // Copied out of the map because the send below may suspend this coroutine, and the map entry
    // need not last that long. The result is ignored: the row is queued already, whether or not
    // the loop takes the wake.
    account::AccountSender sender = it->second.sender;
    (void)co_await sender.send(account::AccountMsg{account::account_msg::Wake{}});
  }
}

// Turns the outcome of the queue call into one TaskResult. Only Cancelled counts as success; a
// draft with nothing scheduled is a failure, so a second cancel of the same draft does not report
// ok.
asio::awaitable<void> ShellCommands::cancel_scheduled_send(cc::CancelScheduledSend c) {
  const std::string& d = c.draft_id;
  auto outcome = account::cancel_send_later(*ctx_.state.queue, c.account_id.text, d);
  if (!outcome) {
    emit(account::fail_task(c.request_id, "the scheduled send of draft '" + d +
                                              "' could not be cancelled (" +
                                              outcome.error().display() + "); it is unchanged"));
    co_return;
  }
  switch (*outcome) {
    case account::CancelOutcome::Cancelled:
      emit(ok(c.request_id));
      break;
    case account::CancelOutcome::NothingScheduled:
      emit(account::fail_task(c.request_id,
                              "there is no scheduled send of draft '" + d + "' to cancel"));
      break;
    // A send that has already started is not interrupted from here; the host is told that the
    // cancel came too late.
    case account::CancelOutcome::InFlight:
      emit(account::fail_task(c.request_id, "the scheduled send of draft '" + d +
                                                "' is already being sent and cannot be cancelled"));
      break;
  }
  co_return;
}

// Gathers the scheduled sends of the accounts that have a handle into one list. An account that
// cannot be read is logged and left out.
asio::awaitable<void> ShellCommands::list_scheduled_sends(std::uint64_t request_id) {
  std::vector<core::ScheduledSendInfo> sends;
  for (const auto& [id, handle] : handles_) {
    auto listed = account::scheduled_sends(*ctx_.state.queue, id);
    if (!listed) {
      log_line(LogComponent::Engined,
               "scheduled-send list (" + id + ") failed: " + listed.error().display());
      continue;
    }
    for (auto& s : *listed) sends.push_back(std::move(s));
  }
  // Soonest first across all accounts, with op_id deciding equal times so that the order is the
  // same on each call. Times and ids (200, 1), (100, 5), (100, 3) come out as ids 3, 5, 1.
  std::stable_sort(sends.begin(), sends.end(), [](const auto& a, const auto& b) {
    return a.send_at_ms != b.send_at_ms ? a.send_at_ms < b.send_at_ms : a.op_id < b.op_id;
  });
  emit(ev::ScheduledSends{request_id, std::move(sends)});
  co_return;
}

// A failed read and a draft without a schedule both fill the error field of the same event, with
// different texts; send is set only when a payload was found.
asio::awaitable<void> ShellCommands::get_scheduled_send(cc::GetScheduledSend c) {
  const std::string& d = c.draft_id;
  auto payload = account::scheduled_send_payload(*ctx_.state.queue, c.account_id.text, d);
  ev::ScheduledSend out;
  out.request_id = c.request_id;
  if (!payload) {
    out.error = "the scheduled send of draft '" + d + "' could not be read (" +
                payload.error().display() + ")";
  } else if (!*payload) {
    out.error = "there is no scheduled send of draft '" + d + "'";
  } else {
    // The first dereference opens the result, the second the optional; both were tested above.
    out.send = std::move(**payload);
  }
  emit(std::move(out));
  co_return;
}

// The preview is built inside a store job. The job captures its own copies of the ids, so it does
// not depend on this coroutine's variables while it runs.
asio::awaitable<void> ShellCommands::preview_send_submission(cc::PreviewSendSubmission c) {
  auto preview = co_await ctx_.engine.writer().with_store(
      [a = c.account_id.text, d = c.draft_id](store::MailStore& s) {
        return account::preview_send_submission(s, a, d);
      });
  if (!preview) {
    emit(account::fail_task(c.request_id, std::move(preview.error())));
    co_return;
  }
  emit(ev::ResendPreview{c.request_id, std::move(*preview)});
}

// The store job settles the user's decision and returns what is left to do here: Delivered queues
// a cleanup, Refused passes its text on, and Resend hands a replacement draft to the account task.
// Whether the account has a handle is determined first, because the job takes it as an input.
asio::awaitable<void> ShellCommands::resolve_send_submission(cc::ResolveSendSubmission c) {
  const std::string id = c.account_id.text;
  auto it = handles_.find(id);
  const bool running = it != handles_.end();
  auto outcome = co_await ctx_.engine.writer().with_store(
      [id, d = c.draft_id, action = c.action, intent = c.intent, running](store::MailStore& s) {
        return account::resolve_send_submission(s, id, d, action, intent, running);
      });
  if (std::holds_alternative<account::resolve_send::Delivered>(outcome)) {
    // The draft's copies left in Drafts are the delivered message's: they go as after an
    // accepted replacement, by a queued discard that the account task carries out (the
    // record is filed now, so the discard is not refused for an open send). A wake has the
    // task do it now rather than after its current wait.
    auto queued = ctx_.state.queue->enqueue_resend_cleanup(id, c.draft_id);
    // A cleanup that cannot be queued is only logged. The resolution itself has succeeded by now,
    // so the host still gets ok.
    if (!queued) {
      log_line(LogComponent::Engined, "the Drafts copies of delivered draft " + c.draft_id +
                                          " could not be queued for removal (" +
                                          queued.error().display() + ")");
    }
    emit(ok(c.request_id));
    if (queued && running) {
      account::AccountSender sender = it->second.sender;
      (void)co_await sender.send(account::AccountMsg{account::account_msg::Wake{}});
    }
    co_return;
  }
  if (auto* refused = std::get_if<account::resolve_send::Refused>(&outcome)) {
    emit(account::fail_task(c.request_id, std::move(refused->text)));
    co_return;
  }
  // The other two outcomes have returned above; std::get would throw on anything but Resend.
  auto& resend = std::get<account::resolve_send::Resend>(outcome);
  if (running) {
    account::AccountSender sender = it->second.sender;
    // Names the replacement draft from the store job, not the draft in the command. The request id
    // travels with the task, which is why the accepted path emits nothing itself.
    core::MailTask task = core::mail_task::SendDraft{resend.draft_id, resend.intent};
    // Accepted: the account task answers when the send is done.
    if (co_await sender.send(account::AccountMsg{account::account_msg::Execute{std::move(task), c.request_id}})) {
      co_return;
    }
  }
  // Never routed: the replacement is cancelled so that it is never sent.
  auto cancelled = co_await store_jobs::finish_resend(ctx_.engine.writer(), id, resend.draft_id);
  // Reached when the account has no handle or its channel refused the task. The request fails
  // either way; the text depends on whether the replacement was withdrawn, since one that is still
  // queued could yet go out.
  emit(account::fail_task(
      c.request_id, cancelled ? std::string("The account stopped. Nothing was sent and the uncertain record was kept.")
                              : "The replacement remains queued because cancellation failed (" +
                                    cancelled.error().display() + "). Check Sent before sending again."));
}

}  // namespace orlin::daemon
