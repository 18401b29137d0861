#pragma once
// Send-later: a draft the user has confirmed, scheduled for a later time. Each scheduled
// send is one row of the queue database (status "scheduled", target key the draft id,
// coalesce key "send_later:" + the draft id) whose payload is an envelope: the send task,
// the save task that stores the exact confirmed bytes as the draft first, the send time,
// the time the confirmation expires and a short summary for listings. The account task
// releases due sends (send_release.h); this module schedules, lists, reads and cancels.
//
// Envelope (task_json; objects written with their keys in ascending byte order):
//   {"not_before_ms":<ms>,"save":<save_draft task>,"schedule":"send_later",
//    "summary":{"from_identity":<text or null>,"recipients":[...],"subject":<text>},
//    "task":<send_draft task>,"token_expires_ms":<ms>}
// Snooze rows share the envelope with "schedule":"resurface" (snooze.h).
//
// Every operation on rows holds the queue's lock for its whole run. Refusals travel as
// store errors of the serialization kind, so the host reads them after
// "serialization error: ".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/offline_op_queue.h"
#include "core/json.h"
#include "core/protocol/status.h"
#include "store/opqueue_store.h"
#include "store/store.h"

namespace orlin::account {

inline constexpr std::string_view kScheduleSendLater = "send_later";
inline constexpr std::string_view kScheduleResurface = "resurface";

// A stored schedule row's payload as read back.
struct Envelope {
  std::string schedule;  // empty when missing or not a string
  std::int64_t not_before_ms = 0;
  std::optional<std::int64_t> token_expires_ms;  // absent unless a whole number in range
  core::json::Value task;
  std::optional<core::json::Value> save;
  std::optional<core::json::Value> summary;
  bool operator==(const Envelope&) const = default;
};

// Reads a schedule row's payload; other keys (such as the version) are ignored. Serde
// with the reader's text for text that is not JSON, "scheduled op is missing
// not_before_ms" without a usable send time, "scheduled op is missing its task".
store::StoreResult<Envelope> parse_envelope(std::string_view task_json);

// The compact text of a value with every object's keys in ascending byte order.
std::string sorted_json_text(const core::json::Value& value);

// The draft a scheduled send is for: the envelope task's "draft_id", else the row's
// target key.
std::string envelope_draft_id(const store::OpQueueRow& row, const Envelope* envelope);

// The state the host sees of a send-later row.
core::ScheduledSendState scheduled_send_state(const store::OpQueueRow& row);

struct SendLaterRequest {
  std::string draft_id;
  std::string rfc822;  // the confirmed message
  std::string intent;  // the confirmation token
  std::string subject;
  std::vector<std::string> recipients;
  std::optional<std::string> from_identity;  // absent when none or blank
  std::int64_t send_at_ms = 0;               // 0 or less: unset
  std::int64_t confirm_expires_ms = 0;       // 0 or less: unset
  bool operator==(const SendLaterRequest&) const = default;
};

// Checks the request (draft id form, a message, both times set, the confirmation lasting
// to the send time, the token's digest matching the message), refuses while a send of the
// draft is being carried out, and replaces any earlier scheduled or parked send of the
// draft with the new row in one transaction. The new op id.
store::StoreResult<std::int64_t> enqueue_send_later(OfflineOpQueue& queue,
                                                    const std::string& account_id,
                                                    const SendLaterRequest& request);

enum class CancelOutcome { Cancelled, NothingScheduled, InFlight };
enum class SupersedeOutcome { NothingScheduled, Superseded, InFlight };

// Deletes the draft's scheduled and parked sends, unless one is being sent (then nothing
// changes). A failed or dead send is not touched.
store::StoreResult<CancelOutcome> cancel_send_later(OfflineOpQueue& queue,
                                                    const std::string& account_id,
                                                    const std::string& draft_id);
// The same, once a direct send of the draft was accepted.
store::StoreResult<SupersedeOutcome> supersede_send_later(OfflineOpQueue& queue,
                                                          const std::string& account_id,
                                                          const std::string& draft_id);
// Whether a scheduled send of the draft is being sent now (claimed); nothing changes.
store::StoreResult<bool> send_later_in_flight(OfflineOpQueue& queue, const std::string& account_id,
                                              const std::string& draft_id);

struct SendLaterRow {
  store::OpQueueRow row;
  Envelope envelope;
  core::ScheduledSendState state = core::ScheduledSendState::Scheduled;
};

// On the locked queue database: the account's send-later rows in every status a send can
// be in, by op id; rows whose envelope cannot be read are left out.
store::StoreResult<std::vector<SendLaterRow>> send_later_rows(store::OpQueueStore& store,
                                                              const std::string& account_id);

store::StoreResult<std::vector<core::ScheduledSendInfo>> scheduled_sends(
    OfflineOpQueue& queue, const std::string& account_id);

// The newest send of the draft in any state, with its stored message; none when there is
// none. Serde "the scheduled send of draft '<d>' has no stored message" without one.
store::StoreResult<std::optional<core::ScheduledSendPayload>> scheduled_send_payload(
    OfflineOpQueue& queue, const std::string& account_id, const std::string& draft_id);

inline constexpr std::string_view kAwaitingConfirmDefault =
    "a scheduled send is waiting and was not sent";

// The account's parked sends as (op id, reason), by op id.
store::StoreResult<std::vector<std::pair<std::int64_t, std::string>>> awaiting_confirm_rows(
    OfflineOpQueue& queue, const std::string& account_id);

}  // namespace orlin::account
