#pragma once
// Saved copies of sent drafts and confirmed resend jobs.
//
// When the outcome of a send is uncertain, the engine never sends it again by itself. The
// user may decide that it shall be sent again; that needs the exact message that was
// submitted (`SavedSendCopy`, table `engine_send_copy`) and a durable record of the
// confirmed decision (`ResendJob`, table `engine_resend_job`). A job stays valid for 24
// hours after its confirmation; its replacement draft goes through the ordinary journal,
// whose intent recording checks the confirmation and moves the journal identity over
// (send_journal.h). A job is finished when the replacement was sent or released, or failed
// with a reason.
//
// JSON forms (compact, keys in this order, every key written, absent values as null):
//   record: draft_id, account_id, message_id_header, submitted_at_ms,
//           filing_state ("Unfiled" | "Filed" | "FilingFailed"), sent_append_ref,
//           retained_blob_ref
//   copy:   rfc822, from_identity (null or {"display_name", "email"})
//   job:    source (record), draft_id, intent, copy, confirmed_at_ms, failure_reason
// Reading takes keys in any order, skips unknown keys, refuses a repeated key, a missing
// required key or a wrong type; the references, `from_identity`, `display_name`,
// `confirmed_at_ms` and `failure_reason` read as absent when missing. An unreadable stored
// copy or job is Corrupt with the reader's message.
//
// Functions run on the caller's connection under the store lock. Writes that decide what
// may be sent (jobs and their states) commit with synchronous = FULL, like the journal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "store/db.h"
#include "store/send_journal.h"
#include "store/store.h"

namespace orlin::store {

inline constexpr std::int64_t kResendConfirmationValidMs = 86'400'000;

struct SavedSendCopy {
  std::string rfc822;  // the complete message as submitted
  std::optional<core::EmailAddress> from_identity;
  bool operator==(const SavedSendCopy&) const = default;
};

struct ResendJob {
  SendSubmissionRecord source;  // the uncertain send as it was when the user confirmed
  std::string draft_id;         // the replacement's own draft
  std::string intent;           // the confirmation supplied with the decision
  SavedSendCopy copy;           // the message to send again
  std::optional<std::int64_t> confirmed_at_ms;
  std::optional<std::string> failure_reason;  // absent while active and after success

  // Expired unless 0 <= now - confirmed_at_ms < 24 h (an absent time, a time in the
  // future and an overflowing difference are expired).
  bool confirmation_expired(std::int64_t now_ms) const;

  bool operator==(const ResendJob&) const = default;
};

// ---- JSON forms ----
void write_json(core::json::Writer& w, const SendSubmissionRecord& v);
void write_json(core::json::Writer& w, const SavedSendCopy& v);
void write_json(core::json::Writer& w, const ResendJob& v);
Result<SendSubmissionRecord, core::json::Error> read_submission_record(const core::json::Value& v);
Result<SavedSendCopy, core::json::Error> read_saved_send_copy(const core::json::Value& v);
Result<ResendJob, core::json::Error> read_resend_job(const core::json::Value& v);
// A stored `copy_json` / `job_json`; Corrupt with the reader's message.
StoreResult<SavedSendCopy> parse_saved_send_copy(std::string_view text);
StoreResult<ResendJob> parse_resend_job(std::string_view text);
std::string saved_send_copy_json(const SavedSendCopy& copy);
std::string resend_job_json(const ResendJob& job);

// ---- saved copies ----
// Stores (or replaces) the copy of (account, draft); none deletes it, also when absent.
StoreResult<void> save_send_copy(Connection& conn, std::string_view account_id,
                                 std::string_view draft_id,
                                 const std::optional<SavedSendCopy>& copy);
StoreResult<std::optional<SavedSendCopy>> get_send_copy(Connection& conn,
                                                        std::string_view account_id,
                                                        std::string_view draft_id);

// ---- jobs ----
// Stores an active job after checking, in one transaction, that the source send is still
// the uncertain row the user saw (Conflict "uncertain send changed before enqueue") and
// that the saved copy is unchanged (Conflict "saved copy changed before enqueue"). A
// second active job for the same source, or a reused replacement draft, fails on the
// table's uniqueness (Sqlite).
StoreResult<void> enqueue_resend(Connection& conn, const ResendJob& job);
// The account's active jobs, oldest first.
StoreResult<std::vector<ResendJob>> pending_resends(Connection& conn, std::string_view account_id);
// Gives the active job of `draft_id` up with `reason`. A job finished already succeeds
// unchanged; no job at all is NotFound "replacement <d>"; another account's job is
// Conflict "replacement account mismatch".
StoreResult<void> fail_resend(Connection& conn, std::string_view account_id,
                              std::string_view draft_id, const std::string& reason);
// Marks the job of (account, draft) finished, keeping its JSON (so no failure reason);
// NotFound "replacement <d>" when there is none.
StoreResult<void> finish_resend(Connection& conn, std::string_view account_id,
                                std::string_view draft_id);

// ---- steps shared with the journal (inside the caller's transaction, if any) ----
// The active job whose own draft is `draft_id`.
StoreResult<std::optional<ResendJob>> resend_job(Connection& conn, std::string_view draft_id);
// Finishes the job with `reason` stored in its JSON; NotFound "replacement <d>" unless
// exactly one row changed.
StoreResult<void> fail_resend_job(Connection& conn, ResendJob job, const std::string& reason);

}  // namespace orlin::store
