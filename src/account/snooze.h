#pragma once
// Snooze resurfacing. The host snoozes a message by moving it to the custom folder
// "snoozed:" + an RFC 3339 wake time. The queue records the move and, in the same
// transaction, a resurface row in the schedule (status "scheduled", coalesce key
// "resurface:" + the message id, envelope {"schedule":"resurface","not_before_ms":wake,
// "task":<move to the inbox>}); the server only sees an archive of the message. At the
// wake time the account task promotes the row to an ordinary pending move back to the
// inbox, which the queue then carries out like any other operation. Archiving or moving
// the message elsewhere clears its snooze; snoozing it again replaces the wake time.
//
// Errors are store errors; this module's own refusals are of the serialization kind, so
// the host reads them after "serialization error: ".

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "account/offline_op_queue.h"
#include "core/protocol/status.h"
#include "core/provider/task.h"
#include "store/opqueue_store.h"
#include "store/store.h"

namespace orlin::account {

inline constexpr std::string_view kSnoozeFolderPrefix = "snoozed:";
inline constexpr std::string_view kResurfacePrefix = "resurface:";

// The snooze effect of a task.
namespace move_class {
struct Unrelated {
  bool operator==(const Unrelated&) const = default;
};
// An archive, or a move to anything but a snooze folder: the message's snooze goes.
struct Unsnooze {
  std::string message_id;
  bool operator==(const Unsnooze&) const = default;
};
struct Snooze {
  std::string message_id;
  std::int64_t wake_ms = 0;
  bool operator==(const Snooze&) const = default;
};
// A move to "snoozed:" + something that is not an RFC 3339 date-time.
struct Invalid {
  std::string text;
  bool operator==(const Invalid&) const = default;
};
}  // namespace move_class
using MoveClass =
    std::variant<move_class::Unrelated, move_class::Unsnooze, move_class::Snooze,
                 move_class::Invalid>;

MoveClass classify_move(const core::MailTask& task);

// What the server is asked to do: a snooze move goes out as an archive of the message;
// every other task unchanged.
core::MailTask remote_leg(core::MailTask task);

// Inside the caller's transaction on the locked queue database: replaces the message's
// resurface row with one due at `wake_ms`. The new row's id.
store::StoreResult<std::int64_t> arm_resurface(store::OpQueueStore& store,
                                               const std::string& account_id,
                                               const std::string& message_id,
                                               std::int64_t wake_ms);
// Deletes the message's waiting resurface row, if any.
store::StoreResult<void> clear_resurface(store::OpQueueStore& store, const std::string& account_id,
                                         const std::string& message_id);

// Under the queue lock: every resurface row of the account due at `now_ms` becomes a
// pending move to the inbox. Unreadable rows are skipped. The number promoted.
store::StoreResult<std::size_t> promote_due_resurface(OfflineOpQueue& queue,
                                                      const std::string& account_id,
                                                      std::int64_t now_ms);

// The account's waiting snoozes, by wake time, then message id. One unreadable resurface
// row fails the whole listing.
store::StoreResult<std::vector<core::SnoozedItem>> list_snoozed(OfflineOpQueue& queue,
                                                               const std::string& account_id);

}  // namespace orlin::account
