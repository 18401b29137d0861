#pragma once
// The send journal: one row in `send_submission` for every message the engine hands to a
// mail server, written before the hand-off. A draft that has a row is never handed to a
// server again by itself, whatever happens to the process afterwards.
//
// Phases of a row (filing_state, retained_blob_ref):
//   unfiled, none        uncertain: handed over, the server's answer never learned
//   unfiled, set         accepted by the server, no Sent copy yet
//   filing_failed, set   accepted; filing the Sent copy failed
//   filed, set           Sent copy exists; clean-up of the draft pending
//   filed, none          settled
// An uncertain send is settled only by proof (a Sent copy found later: `mark_filed`) or by
// the user through a confirmed resend (resend_jobs.h), which takes over the journal
// identity of the send it replaces when its own intent is recorded.
//
// Durability: every write of this module commits with synchronous = FULL, so an intent or
// state change whose call returned survives a power loss, not only a crash of the process.
// (The connection otherwise runs with NORMAL, under which a WAL commit is not synced.)
//
// All functions run on the caller's connection, on the caller's thread, under the store
// lock; the ones that open a transaction begin it IMMEDIATE and roll it back on every
// failure that is not documented to commit first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

enum class FilingState { Unfiled, Filed, FilingFailed };

// The column texts "unfiled", "filed", "filing_failed".
std::string_view filing_state_text(FilingState s);
std::optional<FilingState> parse_filing_state(std::string_view text);

struct SendSubmissionRecord {
  std::string draft_id;  // the identity of the send
  std::string account_id;
  std::string message_id_header;  // the Message-ID that went on the wire
  std::int64_t submitted_at_ms = 0;
  FilingState filing_state = FilingState::Unfiled;
  std::optional<std::string> sent_append_ref;    // where the Sent copy was filed
  std::optional<std::string> retained_blob_ref;  // where the accepted bytes are held
  bool operator==(const SendSubmissionRecord&) const = default;
};

// The result of recording an intent: fresh (this call wrote the row; the message may be
// handed over) or the row already stored for the draft under the same account (the draft
// was submitted before and must not be submitted again).
struct SendIntentRecorded {
  std::optional<SendSubmissionRecord> existing;

  static SendIntentRecorded fresh() { return {}; }
  bool is_fresh() const { return !existing.has_value(); }
  bool operator==(const SendIntentRecorded&) const = default;
};

// The row of one draft, or none. A state text other than the three gives Corrupt
// "send_submission <draft>: unknown filing_state <the text quoted and escaped>".
StoreResult<std::optional<SendSubmissionRecord>> submission_by_draft(Connection& conn,
                                                                     std::string_view draft_id);
inline StoreResult<std::optional<SendSubmissionRecord>> get_submission(Connection& conn,
                                                                       std::string_view draft_id) {
  return submission_by_draft(conn, draft_id);
}

// Records the intent to send `record.draft_id` for `record.account_id`, stamped with its
// Message-ID and submission time; the record's own state and references are never
// written. When the draft is the replacement of a confirmed resend, its recording checks
// the confirmation (valid for 24 hours after `confirmed_at_ms`, against `now_ms`) and that
// the uncertain send is still exactly as confirmed, and moves the journal identity: the
// source row is deleted in the same transaction. Refusals (all Conflict):
//   "send identity was superseded by a confirmed replacement"
//   "replacement confirmation was already consumed"
//   "replacement account mismatch"
//   "Original send changed after confirmation; replacement cancelled."  (the job is failed)
//   "Resend confirmation expired or its time is unavailable; needs re-confirmation. Nothing
//    was sent."                                                          (the job is failed)
//   "send_submission draft <d> belongs to account <b>; refusing to record a send of it for
//    account <a>"
StoreResult<SendIntentRecorded> record_send_intent(Connection& conn,
                                                   const SendSubmissionRecord& record,
                                                   std::int64_t now_ms);

// Names the retained bytes of an accepted send (unless it is filed already, which succeeds
// unchanged). Schema "mark_submission_accepted <d>: the retained bytes must be named" for
// a blank reference, before anything is touched; NotFound "send_submission draft <d>".
StoreResult<void> mark_submission_accepted(Connection& conn, std::string_view draft_id,
                                           const std::string& retained_ref);
// Filed with the given Sent reference, whatever the phase; the retained reference stays.
StoreResult<void> mark_filed(Connection& conn, std::string_view draft_id,
                             const std::optional<std::string>& sent_append_ref);
// filing_failed unless filed (which succeeds unchanged).
StoreResult<void> mark_filing_failed(Connection& conn, std::string_view draft_id);
// Drops the retained reference of a filed send; Conflict "send_submission draft <d> is
// <state>; only a filed send may drop its retained bytes" for any other.
StoreResult<void> clear_retained_blob(Connection& conn, std::string_view draft_id);
// Removes an uncertain row after a definite refusal so the draft may be submitted again;
// for a confirmed replacement the source row returns exactly as it was captured and the
// job is finished. Conflict "send_submission draft <d> was accepted by the mail server;
// an accepted send is never released for another submission" for any other phase.
StoreResult<void> release_send_intent(Connection& conn, std::string_view draft_id);
// The account's rows not yet settled (not filed, or still naming retained bytes), oldest
// first, then by draft id.
StoreResult<std::vector<SendSubmissionRecord>> list_submissions_needing_work(
    Connection& conn, std::string_view account_id);

// Runs `body` with synchronous = FULL in force and restores NORMAL on every way out: the
// commits inside it (a transaction, or single statements outside one) are on stable
// storage when it returns.
template <class F>
auto with_full_sync(Connection& conn, F&& body) -> decltype(body()) {
  if (auto s = conn.exec("PRAGMA synchronous = FULL"); !s) {
    return std::unexpected(store_error_from(s.error()));
  }
  auto r = body();
  auto back = conn.exec("PRAGMA synchronous = NORMAL");
  if (r && !back) return std::unexpected(store_error_from(back.error()));
  return r;
}

}  // namespace orlin::store
