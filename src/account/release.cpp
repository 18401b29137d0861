/*
 * Turns due or left-over scheduled work into provider calls and settles the queue rows behind it.
 * release_schedules drives everything: it promotes snoozes, resumes resends, asks the journal
 * which claimed sends already went out, lets the quarantine sort those claims, and then adds the
 * sends that have just come due. The last two steps fill one work list, whose entries are either a
 * ready notice or a send for fire_due_send. Results travel through the queue row and, for failures
 * the host must hear of, through emit_schedule_notice, while internal errors go to the log.
 */
#include "account/release.h"

#include <set>

#include "account/fault_points.h"
#include "account/offline_op_queue.h"
#include "account/send_later.h"
#include "account/send_release.h"
#include "account/snooze.h"
#include "account/task_calls.h"
#include "core/log.h"
#include "core/provider/task.h"

namespace orlin::account {

namespace {

// Marks a text whose message may have reached the server, unlike the "was NOT sent" texts.
// fire_due_send looks for these exact bytes inside provider errors.
constexpr std::string_view kUncertain = "[send-uncertain]";

std::string quoted_draft(const std::string& draft_id) {
  return "scheduled send of draft '" + draft_id + "'";
}

// Fires one claimed send: save, then send, then settles its queue row from the outcome.
boost::asio::awaitable<void> fire_due_send(AccountRuntime& rt, writer::EventSink sink,
                                           due_send::Send due) {
  const std::string& id = rt.account_id();
  OfflineOpQueue& queue = *rt.opqueue;
  // The save runs to its end before the send starts, so a failure here proves that nothing was
  // submitted. That is what allows the claim to be given back below; after the send has begun the
  // row can no longer return to waiting.
  auto saved = co_await task_calls::execute(rt, std::move(due.save), sink);
  if (!saved) {
    const std::string e = saved.error().text();
    std::string waiting = quoted_draft(due.draft_id) +
                          " is waiting: saving the confirmed message before sending failed (" + e +
                          "). Nothing was sent; Orlin Mail will try again until the confirmation "
                          "lapses";
    auto released = release_unsent_claim(queue, due.op_id, waiting);
    // Both an error and a plain false mean the row is not waiting again, so either one falls
    // through to the failed state and a notice. A successful release stays quiet towards the host,
    // as the send is still going to be tried.
    if (released && *released) co_return;
    std::string lost = quoted_draft(due.draft_id) +
                       " was NOT sent: saving the confirmed message failed (" + e +
                       ") and the job could not be put back. Confirm the message again to send it";
    (void)queue.mark_failed(due.op_id, lost);
    emit_schedule_notice(sink, id, due.op_id, std::move(lost));
    co_return;
  }
  auto sent = co_await task_calls::execute(rt, std::move(due.send), sink);
  if (sent) {
    fault_point("schedule.sent");
    // The message is out at this point. If the row cannot be completed it is pushed to failed,
    // never back to waiting, because another release of it would send the message twice.
    if (auto done = queue.mark_done(due.op_id); !done) {
      std::string t = std::string(kUncertain) + " " + quoted_draft(due.draft_id) +
                      " was submitted once but the queue could not record that (" +
                      done.error().display() + "); it will not be sent again \u2014 check Sent";
      log_line(LogComponent::Engined, t);
      (void)queue.mark_failed(due.op_id, t);
      emit_schedule_notice(sink, id, due.op_id, std::move(t));
    }
    co_return;
  }
  const std::string x = sent.error().text();
  std::string t;
  // The decision rests on the error text alone. A pre-transport error is reported as certainly not
  // sent; any other error leaves the outcome open and gets the uncertain wording. Neither case is
  // retried.
  if (send_attempt_was_pre_transport(x)) {
    t = quoted_draft(due.draft_id) + " was NOT sent (" + x +
        "). It will not be retried. Confirm the message again to send it";
  } else {
    // The marker appears once: an error that carries it already keeps it inside.
    const bool marked = x.find(kUncertain) != std::string::npos;
    // For draft d1, the error "timeout" gives "[send-uncertain] scheduled send of draft 'd1'
    // stopped (timeout)...", while "[send-uncertain] timeout" gives "scheduled send of draft 'd1'
    // stopped ([send-uncertain] timeout)...".
    t = (marked ? std::string() : std::string(kUncertain) + " ") + quoted_draft(due.draft_id) +
        " stopped (" + x +
        "). It will NOT be sent again \u2014 check Sent before confirming "
        "another send";
  }
  // A failure to record is only logged; the notice below goes out regardless, so the host learns
  // the outcome even when the queue cannot hold it.
  if (auto recorded = queue.mark_failed(due.op_id, t); !recorded) {
    log_line(LogComponent::Engined, "could not record scheduled send " + std::to_string(due.op_id) +
                                        " (" + recorded.error().display() + ")");
  }
  emit_schedule_notice(sink, id, due.op_id, std::move(t));
}

// The drafts of the account's claimed sends that the send journal holds as taken by the
// service (accepted, filed or failed to file): a run that ended between such a send and the
// end of its row. A record that cannot be read, or says only that the message was handed
// over, settles nothing.
boost::asio::awaitable<std::set<std::string>> journaled_as_sent(AccountRuntime& rt) {
  std::set<std::string> out;
  sending::SendJournalPtr journal = rt.send_journal();
  // An empty set means no claim is proven sent, which is also the result when the claims cannot be
  // listed.
  if (!journal) co_return out;
  // A listing error is the quarantine's to report.
  auto drafts = claimed_send_drafts(*rt.opqueue, rt.account_id());
  if (!drafts) co_return out;
  for (std::string& draft : *drafts) {
    auto state = co_await journal->lookup(draft);
    // Three conditions in turn: the lookup worked, a record exists, and its state is past the mere
    // hand-over.
    if (state && *state && **state != sending::SendRecordState::Submitted) {
      out.insert(std::move(draft));
    }
  }
  co_return out;
}

}  // namespace

void emit_schedule_notice(const writer::EventSink& sink, const std::string& account_id,
                          std::int64_t op_id, std::string text) {
  core::engine_event::OfflineOpFailed out;
  out.op_id = op_id;
  out.account_id = core::AccountId{account_id};
  out.kind = core::OfflineOpKind::Unknown;
  out.status = core::OfflineOpStatus::Failed;
  out.error = std::move(text);
  sink.emit(std::move(out));
}

std::int64_t schedule_now_ms(const core::Clock& clock) { return wall_ms(clock); }

// With a snooze due at 5000 and a send due at 3000 the result is 3000 when with_sends is set and
// 5000 otherwise. The queue lock is a temporary that ends with the listing statement, so the scan
// works on the returned rows without holding it.
std::optional<std::int64_t> earliest_schedule_ms(OfflineOpQueue& queue,
                                                 const std::string& account_id, bool with_sends) {
  auto rows = queue.lock()->list_by_status(account_id, store::op_status::kScheduled);
  if (!rows) return std::nullopt;
  std::optional<std::int64_t> out;
  for (const auto& row : *rows) {
    auto env = parse_envelope(row.task_json);
    const bool wanted = env && (env->schedule == kScheduleResurface ||
                                (with_sends && env->schedule == kScheduleSendLater));
    if (!wanted) continue;
    if (!out || env->not_before_ms < *out) out = env->not_before_ms;
  }
  return out;
}

boost::asio::awaitable<void> release_schedules(AccountRuntime& rt, writer::EventSink sink,
                                               bool healthy) {
  const std::string id = rt.account_id();
  // Read once, so the snooze promotion and the scan for due sends judge by the same instant
  // although resends may run for a while in between. A send that falls due meanwhile waits for the
  // next call.
  const std::int64_t now = schedule_now_ms(*rt.clock);
  OfflineOpQueue& queue = *rt.opqueue;
  if (auto promoted = promote_due_resurface(queue, id, now); !promoted) {
    log_line(LogComponent::Engined,
             "snooze resurface promote failed for " + id + ": " + promoted.error().display());
  }
  // Leaving before the exchange below keeps rt.resend_jobs intact for a later healthy cycle.
  if (!healthy) co_return;

  // The list is emptied before the first suspension, so a job is handed out once; a refused resend
  // is logged and not put back.
  std::vector<store::ResendJob> resends = std::exchange(rt.resend_jobs, {});
  for (store::ResendJob& job : resends) {
    core::MailTask send =
        core::mail_task::SendDraft{.draft_id = job.draft_id, .intent = job.intent};
    auto sent = co_await task_calls::execute(rt, std::move(send), sink);
    if (!sent) log_line(LogComponent::Engined, "recovered resend refused: " + sent.error().text());
  }

  std::vector<DueSend> work;
  // The journal is consulted before the quarantine, which needs the set to tell finished sends
  // from uncertain ones. The quarantine in turn precedes take_due_sends: sends claimed by this
  // very call would otherwise look like leftovers of an interrupted run.
  const std::set<std::string> sent = co_await journaled_as_sent(rt);
  if (auto parked = quarantine_claimed_sends(queue, id, sent); !parked) {
    log_line(LogComponent::Engined,
             "scheduled-send quarantine failed for " + id + ": " + parked.error().display());
  } else {
    work = std::move(*parked);
  }
  // Runs even when the quarantine failed, so trouble in one step does not hold back the entries of
  // the other.
  if (auto due = take_due_sends(queue, id, now); !due) {
    log_line(LogComponent::Engined,
             "scheduled-send scan failed for " + id + ": " + due.error().display());
  } else {
    for (DueSend& d : *due) work.push_back(std::move(d));
  }
  for (DueSend& entry : work) {
    if (auto* notice = std::get_if<due_send::Notice>(&entry)) {
      emit_schedule_notice(sink, id, notice->op_id, std::move(notice->text));
    } else {
      co_await fire_due_send(rt, sink, std::move(std::get<due_send::Send>(entry)));
    }
  }
}

}  // namespace orlin::account
