#pragma once
// What the whole-daemon tests of scheduled sends share across backends: the schedule_send
// command of a message due at once, and the host's reading of the scheduled_sends answer and
// of the notices it was given. A test stops the daemon at a step of the send with the
// stop-at copy (ORLIN_E2E_STOP_AT), starts it again on the same store and reads what the
// host is told and what the service holds.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "imap_host.h"

namespace orlin::e2e {

// The scheduled send ended after the service took it and before its row was finished.
inline constexpr const char* kScheduleSent = "schedule.sent";
// The service took the message and the journal never recorded that: its outcome is unknown.
inline constexpr const char* kScheduleHandedOver = "journal.before_accepted";

// The rest of a schedule_send command after its request id: `bytes` as draft `draft_id` of
// `account_id`, due now and confirmed for an hour.
inline std::string schedule_now(const std::string& account_id, const std::string& draft_id,
                                const std::string& bytes) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string rfc822;
  core::json::Writer(rfc822).value(bytes);
  return R"(,"account_id":")" + account_id + R"(","draft_id":")" + draft_id + R"(","rfc822":)" +
         rfc822 + R"(,"from_identity":null,"intent":"n-1;sha256=)" + sha256_hex(bytes) +
         R"(","send_at_ms":)" + std::to_string(now) + R"(,"confirm_expires_ms":)" +
         std::to_string(now + 3'600'000) +
         R"(,"subject":"Scheduled","recipients":["bob@example.org"]})";
}

// The state the latest scheduled_sends answer among `events` gives draft `draft_id`; empty
// when it does not list the draft (or there is no such answer).
inline std::string scheduled_state(const std::vector<HostEvent>& events,
                                   const std::string& draft_id) {
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    if (e->name() != "scheduled_sends") continue;
    if (const auto* sends = array_of(e->value, "sends")) {
      for (const auto& s : *sends) {
        if (text_of(s, "draft_id") == draft_id) return text_of(s, "state");
      }
    }
    return {};
  }
  return {};
}

// The texts of the offline_op_failed events among `events`.
inline std::vector<std::string> schedule_notices(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name() == "offline_op_failed") out.push_back(e.text("error"));
  }
  return out;
}

}  // namespace orlin::e2e
