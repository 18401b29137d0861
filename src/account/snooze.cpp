/*
 * Holds snoozes as scheduled rows in the operation queue. Classifying a task tells whether a
 * message's row is to be armed, cleared or left alone, and also what the server is sent. Arming,
 * clearing and listing find rows by coalesce key, while promotion goes by the schedule named in
 * the envelope, so a row needs both to agree.
 */
#include "account/snooze.h"

#include <fmt/format.h>

#include <algorithm>

#include "account/send_later.h"
#include "core/settings/ooo_provider.h"

namespace orlin::account {

namespace json = core::json;
namespace mt = core::mail_task;
using store::StoreError;
using store::StoreResult;

MoveClass classify_move(const core::MailTask& task) {
  if (const auto* archive = std::get_if<mt::Archive>(&task)) {
    return move_class::Unsnooze{archive->message_id.text};
  }
  const auto* move = std::get_if<mt::Move>(&task);
  if (!move) return move_class::Unrelated{};
  const std::string& name = move->to.name();
  // The prefix test is case-sensitive and applies only to custom folders. For
  // "snoozed:2030-01-01T08:00:00Z" the part after the prefix is parsed and gives 1893484800000.
  if (move->to.is_custom() && name.starts_with(kSnoozeFolderPrefix)) {
    const std::string rest = name.substr(kSnoozeFolderPrefix.size());
    auto wake = core::rfc3339_to_epoch_ms(rest);
    if (!wake) {
      return move_class::Invalid{
          fmt::format("wake time '{}' is not RFC3339 \u2014 the message was not moved", rest)};
    }
    return move_class::Snooze{move->message_id.text, *wake};
  }
  return move_class::Unsnooze{move->message_id.text};
}

core::MailTask remote_leg(core::MailTask task) {
  // The class holds its own strings, so task is still whole for the return below.
  MoveClass cls = classify_move(task);
  if (auto* snooze = std::get_if<move_class::Snooze>(&cls)) {
    // The server only sees the message leave the inbox; the wake time stays here.
    return mt::Archive{core::MessageId{std::move(snooze->message_id)}};
  }
  return task;
}

StoreResult<std::int64_t> arm_resurface(store::OpQueueStore& st, const std::string& account_id,
                                        const std::string& message_id, std::int64_t wake_ms) {
  const std::string key = std::string(kResurfacePrefix) + message_id;
  // Deleting first keeps one waiting row per message. If the insert then fails, the old snooze is
  // gone unless the caller's transaction rolls back.
  TRY(st.delete_scheduled_coalesce(account_id, key));
  // A default FolderRole is the inbox.
  core::MailTask back = mt::Move{core::MessageId{message_id}, core::FolderRole(), std::nullopt};
  json::Value::Object envelope{
      {"schedule", json::Value(std::string(kScheduleResurface))},
      {"not_before_ms", json::Value(wake_ms)},
      {"task", core::to_json_value(back)},
  };
  const std::string text = sorted_json_text(json::Value(std::move(envelope)));
  // The wake time is stored twice, in the envelope and with the row; promotion and listing read
  // the one in the envelope.
  return st.insert_scheduled(store::NewOp{account_id, text, message_id, key}, wake_ms);
}

StoreResult<void> clear_resurface(store::OpQueueStore& st, const std::string& account_id,
                                  const std::string& message_id) {
  TRY(st.delete_scheduled_coalesce(account_id, std::string(kResurfacePrefix) + message_id));
  return {};
}

StoreResult<std::size_t> promote_due_resurface(OfflineOpQueue& queue,
                                               const std::string& account_id,
                                               std::int64_t now_ms) {
  // Held until return, so the list cannot go stale while its rows are promoted.
  auto l = queue.lock();
  auto rows = l->list_by_status(account_id, store::op_status::kScheduled);
  if (!rows) return fail(std::move(rows).error());
  std::size_t promoted = 0;
  for (const auto& row : *rows) {
    auto env = parse_envelope(row.task_json);
    // A wake time equal to now_ms counts as due. The schedule test is needed because send-later
    // rows share the same status.
    if (!env || env->schedule != kScheduleResurface || env->not_before_ms > now_ms) continue;
    // The envelope is dropped here: the row's text becomes the inner task alone.
    auto changed = l->promote_to_pending(row.id, sorted_json_text(env->task));
    if (!changed) return fail(std::move(changed).error());
    if (*changed) ++promoted;
  }
  return promoted;
}

StoreResult<std::vector<core::SnoozedItem>> list_snoozed(OfflineOpQueue& queue,
                                                        const std::string& account_id) {
  std::vector<store::OpQueueRow> rows;
  {
    // The rows are moved out and the lock is released at the closing brace, so parsing and sorting
    // do not hold up the queue.
    auto l = queue.lock();
    auto listed = l->list_by_status(account_id, store::op_status::kScheduled);
    if (!listed) return fail(std::move(listed).error());
    rows = std::move(*listed);
  }
  std::vector<core::SnoozedItem> items;
  for (const auto& row : rows) {
    // Chosen by key and not by envelope, so a resurface row with damaged text is reported as an
    // error instead of vanishing from the list.
    if (!row.coalesce_key || !row.coalesce_key->starts_with(kResurfacePrefix)) continue;
    if (row.coalesce_key->size() == kResurfacePrefix.size()) {
      return fail(StoreError::serde("scheduled resurface is missing its message id"));
    }
    std::string message_id = row.coalesce_key->substr(kResurfacePrefix.size());
    auto env = parse_envelope(row.task_json);
    if (!env) return fail(std::move(env).error());
    if (env->schedule != kScheduleResurface) {
      return fail(StoreError::serde(
          fmt::format("scheduled resurface for '{}' has schedule {}, not resurface", message_id,
                      json::quote_debug(env->schedule))));
    }
    items.push_back(core::SnoozedItem{core::MessageId{std::move(message_id)}, env->not_before_ms});
  }
  std::sort(items.begin(), items.end(), [](const core::SnoozedItem& a, const core::SnoozedItem& b) {
    if (a.wake_ms != b.wake_ms) return a.wake_ms < b.wake_ms;
    return a.message_id.text < b.message_id.text;
  });
  return items;
}

}  // namespace orlin::account
