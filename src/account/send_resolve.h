#pragma once
// Settling a send whose outcome is uncertain. The engine never repeats such a send by
// itself: its record stays "outcome unknown" and its draft is not sent again. A person who
// has looked at the Sent folder decides: "delivered" records the send as filed; "resend"
// checks a new confirmation against the exact bytes kept from the first attempt and queues
// a confirmed replacement (a resend job) that the account task then sends through the
// confirmed send rail.
//
// Plain functions over the store, each meant to run as one store job under the store lock
// (so the record, the saved copy and the jobs cannot change under them). Every failure is
// an answer whose text says what was not done; nothing is written unless a branch's last
// step succeeds.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/protocol/status.h"
#include "core/result.h"
#include "store/resend_jobs.h"
#include "store/store.h"

namespace orlin::account {

namespace resolve_send {
struct Delivered {
  bool operator==(const Delivered&) const = default;
};
// A replacement job was queued: the send_draft that carries it out.
struct Resend {
  std::string draft_id;
  std::string intent;  // the trimmed confirmation token
  bool operator==(const Resend&) const = default;
};
struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
}  // namespace resolve_send
using ResolveSend = std::variant<resolve_send::Delivered, resolve_send::Resend, resolve_send::Refused>;

// What a resend of the saved copy would send: its digest, sender, recipients and subject.
// Refused without a valid recipient.
Result<core::ResendPreview, std::string> summary(const std::string& account_id,
                                                 const store::SavedSendCopy& copy,
                                                 const std::string& message_id_header);

// The preview of the draft's uncertain send, or why there is none.
Result<core::ResendPreview, std::string> preview_send_submission(store::MailStore& store,
                                                                 const std::string& account_id,
                                                                 const std::string& draft_id);

// Applies the host's decision on the draft's uncertain send. `now_ms` stamps a
// replacement's confirmation (wall clock, ms since the epoch).
ResolveSend resolve_send_submission(store::MailStore& store, const std::string& account_id,
                                    const std::string& draft_id, core::SendResolution action,
                                    const std::optional<std::string>& intent,
                                    bool account_running, std::int64_t now_ms);
// The same, stamped with the system clock.
ResolveSend resolve_send_submission(store::MailStore& store, const std::string& account_id,
                                    const std::string& draft_id, core::SendResolution action,
                                    const std::optional<std::string>& intent,
                                    bool account_running);

}  // namespace orlin::account
