#pragma once
// The scheduler side of releasing scheduled sends. The account task's release step asks
// for the sends that are due, claims each one before touching the server, and records the
// outcome; these operations are written so that a message is never sent twice: a claimed
// send whose outcome is not certain (the daemon stopped while it was claimed) is parked in
// "awaiting_confirm" and never retried, and a send that cannot be authorised (no
// confirmation expiry, expiry passed, unreadable stored task) is parked, never sent.
//
// Row life: "scheduled" -> "send_claimed" (claim) -> deleted (sent) or "failed" (send
// failed, recorded by the release step); "scheduled" -> "awaiting_confirm" (not
// authorised); "send_claimed" -> "awaiting_confirm" (found claimed at the start of a
// step while its send journal cannot tell that the service took it, or its stored task
// unreadable); "send_claimed" -> deleted when found claimed at the start of a step whose
// draft the send journal holds as accepted (the run ended after the send, before the row
// was finished); "send_claimed" -> "scheduled" only when saving the confirmed message failed
// (nothing was transmitted). Nothing leads back from "awaiting_confirm" or "failed".
//
// Each operation holds the queue lock for its whole run; errors are store errors.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/offline_op_queue.h"
#include "core/provider/task.h"
#include "store/store.h"

namespace orlin::account {

namespace due_send {
// A due send, now claimed ("send_claimed"): save, then send.
struct Send {
  std::string draft_id;
  std::int64_t op_id = 0;
  core::MailTask save;
  core::MailTask send;
};
// A send that was parked instead; the text goes to the host.
struct Notice {
  std::string draft_id;
  std::string text;
  std::int64_t op_id = 0;
  bool operator==(const Notice&) const = default;
};
}  // namespace due_send
using DueSend = std::variant<due_send::Send, due_send::Notice>;

// The draft ids of the account's claimed sends, in row order (the envelope's draft id,
// else the row's target key).
store::StoreResult<std::vector<std::string>> claimed_send_drafts(OfflineOpQueue& queue,
                                                                 const std::string& account_id);

// Settles every send of the account left claimed by an interrupted run. A send whose draft is
// in `journaled_sent` (its send record says the service accepted it) went out: its row is
// finished as after a send that returned, with nothing reported. Every other one is parked
// with the uncertain-send notice. Only Notice items.
store::StoreResult<std::vector<DueSend>> quarantine_claimed_sends(
    OfflineOpQueue& queue, const std::string& account_id,
    const std::set<std::string>& journaled_sent);

// Claims the account's send-later rows due at `now_ms` (send time at or before now) whose
// confirmation still holds, and parks the due ones that cannot be authorised. A store
// error drops the items gathered so far (their rows keep what was written).
store::StoreResult<std::vector<DueSend>> take_due_sends(OfflineOpQueue& queue,
                                                        const std::string& account_id,
                                                        std::int64_t now_ms);

// Whether a send error says that nothing left the machine: it contains "nothing was sent"
// or begins with "pre_transport: ", and carries no uncertain-send mark.
bool send_attempt_was_pre_transport(std::string_view error_text);

// Puts a claimed send back to "scheduled" with `reason`; whether the row changed.
store::StoreResult<bool> release_unsent_claim(OfflineOpQueue& queue, std::int64_t op_id,
                                              const std::string& reason);

}  // namespace orlin::account
