/*
 * Moves one account's send rows between scheduled, claimed and parked, and returns to the caller
 * what to transmit or report; the transmitting itself is left to the caller. Within a step,
 * quarantine_claimed_sends has to run before take_due_sends, because it takes every claimed row as
 * left over from an interrupted run and would park sends just claimed. release_unsent_claim undoes
 * a claim, and send_attempt_was_pre_transport reads from an error text whether anything went out.
 */
#include "account/send_release.h"

#include <fmt/format.h>

#include "account/fault_points.h"
#include "account/send_later.h"

namespace orlin::account {

using store::StoreResult;

namespace {
// An envelope that does not parse is passed on as null, so even a damaged row yields an id to look
// up in the journal set and to name in a notice.
std::string claimed_draft(const store::OpQueueRow& row) {
  auto env = parse_envelope(row.task_json);
  return envelope_draft_id(row, env ? &*env : nullptr);
}
}  // namespace

StoreResult<std::vector<std::string>> claimed_send_drafts(OfflineOpQueue& queue,
                                                          const std::string& account_id) {
  auto rows = queue.lock()->list_by_status(account_id, store::op_status::kSendClaimed);
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(claimed_draft(row));
  return out;
}

StoreResult<std::vector<DueSend>> quarantine_claimed_sends(
    OfflineOpQueue& queue, const std::string& account_id,
    const std::set<std::string>& journaled_sent) {
  // Held to the end, so that listing the rows and updating them happen under one lock.
  auto l = queue.lock();
  auto rows = l->list_by_status(account_id, store::op_status::kSendClaimed);
  if (!rows) return fail(std::move(rows).error());
  std::vector<DueSend> out;
  for (const auto& row : *rows) {
    std::string draft = claimed_draft(row);
    if (journaled_sent.contains(draft)) {
      // The run ended between the send and the end of its row: the service has the message,
      // and the row ends as it would have.
      TRY(l->mark_done(row.id));
      continue;
    }
    std::string text = fmt::format(
        "[send-uncertain] scheduled send of draft '{}' was interrupted and was NOT sent again. "
        "Check Sent; confirm the message again only if it is not there",
        draft);
    auto parked = l->park_awaiting_confirm(row.id, text);
    if (!parked) return fail(std::move(parked).error());
    // A notice goes out only when the row really moved, so the host never hears of a park that did
    // not happen.
    if (*parked) out.push_back(due_send::Notice{std::move(draft), std::move(text), row.id});
  }
  return out;
}

StoreResult<std::vector<DueSend>> take_due_sends(OfflineOpQueue& queue,
                                                 const std::string& account_id,
                                                 std::int64_t now_ms) {
  auto l = queue.lock();
  auto rows = l->list_by_status(account_id, store::op_status::kScheduled);
  if (!rows) return fail(std::move(rows).error());
  std::vector<DueSend> out;
  // Serves rows that are still scheduled as well as rows already claimed, under the lock taken
  // above.
  auto park = [&](const store::OpQueueRow& row, const std::string& draft,
                  std::string text) -> StoreResult<void> {
    auto parked = l->park_awaiting_confirm(row.id, text);
    if (!parked) return fail(std::move(parked).error());
    if (*parked) out.push_back(due_send::Notice{draft, std::move(text), row.id});
    return {};
  };
  for (const auto& row : *rows) {
    auto env = parse_envelope(row.task_json);
    // The send time is tested before the confirmation, so an expired confirmation is not reported
    // until its send is due. Rows skipped here stay scheduled without a notice.
    if (!env || env->schedule != kScheduleSendLater || env->not_before_ms > now_ms) continue;
    const std::string draft = envelope_draft_id(row, &*env);
    if (!env->token_expires_ms) {
      TRY(park(row, draft,
               fmt::format("scheduled send of draft '{}' was NOT sent: it has no confirmation "
                           "expiry, so it cannot be authorised",
                           draft)));
      continue;
    }
    // The last valid millisecond counts: with expiry 2000000000000 the send passes at now
    // 2000000000000 and is parked at 2000000000001.
    if (*env->token_expires_ms < now_ms) {
      TRY(park(row, draft,
               fmt::format("scheduled send of draft '{}' was NOT sent: the confirmation expired "
                           "at {} before the scheduled time could run. Confirm the message again "
                           "to send it",
                           draft, *env->token_expires_ms)));
      continue;
    }
    // From here on a run that stops leaves the row claimed, where later scans do not find it and
    // quarantine does.
    auto claimed = l->claim_scheduled(row.id);
    if (!claimed) return fail(std::move(claimed).error());
    if (!*claimed) continue;
    fault_point("schedule.claimed");
    auto send = core::read_mail_task(env->task);
    // Holds the first problem found. If it stays empty, both tasks were read, which is what allows
    // the dereferences in the final push_back.
    std::optional<std::string> unreadable;
    std::optional<core::MailTask> save;
    if (!send) {
      unreadable = send.error().text();
    } else if (!env->save) {
      unreadable = "it was stored without the confirmed message";
    } else if (auto s = core::read_mail_task(*env->save); !s) {
      unreadable = s.error().text();
    } else {
      save = std::move(*s);
    }
    // The row is already claimed; left that way, the next quarantine would call it uncertain
    // although nothing was handed out.
    if (unreadable) {
      TRY(park(row, draft,
               fmt::format("scheduled send of draft '{}' was NOT sent: its stored task could not "
                           "be read ({}). Confirm the message again to send it",
                           draft, *unreadable)));
      continue;
    }
    out.push_back(due_send::Send{draft, row.id, std::move(*save), std::move(*send)});
  }
  return out;
}

bool send_attempt_was_pre_transport(std::string_view error_text) {
  // Tested first because the mark outweighs both other signs: "pre_transport: [send-uncertain] x"
  // gives false.
  if (error_text.find(kSendUncertainTag) != std::string_view::npos) return false;
  return error_text.find("nothing was sent") != std::string_view::npos ||
         error_text.starts_with("pre_transport: ");
}

// Call it only when nothing was transmitted: the row becomes due again, and the next scan may hand
// it out for sending.
StoreResult<bool> release_unsent_claim(OfflineOpQueue& queue, std::int64_t op_id,
                                       const std::string& reason) {
  auto l = queue.lock();
  return l->release_send_claim(op_id, reason);
}

}  // namespace orlin::account
