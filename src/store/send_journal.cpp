/*
 * Keeps the send_submission table: records an intent before a send, moves its row through the
 * filing states and lists the rows with work left. Each writer issues guarded SQL whose WHERE
 * clause or conflict rule carries the phase rule, takes the changed-row count as the verdict, and
 * reads the row back where that count alone does not explain the outcome. Resend jobs come in at
 * two points: record_send_intent trades the source row for the replacement's, and
 * release_send_intent reverses the trade from the copy held in the job. Rows are decoded in two
 * steps, raw_submission by column position and submission_from_raw for the state text.
 */
#include "store/send_journal.h"

#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "store/resend_jobs.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

// The column order is the contract with raw_submission, which reads positions 0 to 6. The trailing
// space lets callers append their WHERE clause directly.
constexpr std::string_view kSelectSubmission =
    "SELECT draft_id, account_id, message_id_header, submitted_at_ms, filing_state, "
    "sent_append_ref, retained_blob_ref FROM send_submission ";

// Used twice per refusal: stored in the job as its failure reason and returned as the Conflict
// text.
constexpr std::string_view kChangedAfterConfirmation =
    "Original send changed after confirmation; replacement cancelled.";
constexpr std::string_view kConfirmationExpired =
    "Resend confirmation expired or its time is unavailable; needs re-confirmation. Nothing was "
    "sent.";

// One row as stored, its state still as text.
struct RawSubmission {
  // Its filing_state holds only the default until submission_from_raw replaces it.
  SendSubmissionRecord record;
  std::string state;
};

// Expects a statement whose last step() produced a row. The two reference columns may be NULL; the
// other five are read as required values.
StoreResult<RawSubmission> raw_submission(const Statement& st) {
  RawSubmission raw;
  raw.record.draft_id = TRY(sq(st.get_text(0)));
  raw.record.account_id = TRY(sq(st.get_text(1)));
  raw.record.message_id_header = TRY(sq(st.get_text(2)));
  raw.record.submitted_at_ms = TRY(sq(st.get_int64(3)));
  raw.state = TRY(sq(st.get_text(4)));
  raw.record.sent_append_ref = TRY(sq(st.get_opt_text(5)));
  raw.record.retained_blob_ref = TRY(sq(st.get_opt_text(6)));
  return raw;
}

StoreResult<SendSubmissionRecord> submission_from_raw(RawSubmission raw) {
  auto state = parse_filing_state(raw.state);
  if (!state) {
    // The stored text is quoted and escaped, so odd characters in it stay visible in the message.
    return fail(StoreError::corrupt("send_submission " + raw.record.draft_id +
                                    ": unknown filing_state " +
                                    core::json::quote_debug(raw.state)));
  }
  raw.record.filing_state = *state;
  return std::move(raw.record);
}

StoreError not_found(std::string_view draft_id) {
  return StoreError::not_found("send_submission draft " + std::string(draft_id));
}

auto map_sql() {
  return [](const SqliteError& e) { return store_error_from(e); };
}

// Runs `body` in one durable transaction. The outer error of `body` rolls the transaction
// back; an inner error is what the call answers after the transaction committed (a refusal
// that changed nothing, or one that recorded the failure of a resend job first).
template <class T, class F>
StoreResult<T> committed(Connection& conn, F&& body) {
  // The body returns a result inside a result. A plain `return fail(...)` in it fills the outer
  // one and rolls back; wrapping the failure in the inner type, as in `Answer(fail(...))`, commits
  // first and then reports it.
  auto outcome = in_durable_transaction(conn, map_sql(), std::forward<F>(body));
  if (!outcome) return fail(std::move(outcome).error());
  return std::move(*outcome);
}

// `sql` must take exactly one parameter, ?1; only the presence of a row counts, not its columns.
StoreResult<bool> exists(Connection& conn, std::string_view sql, std::string_view param) {
  auto st = TRY(prepare_bound(conn, sql, param));
  return TRY(sq(st.step()));
}

StoreResult<bool> has_row(Connection& conn, std::string_view draft_id) {
  return exists(conn, "SELECT 1 FROM send_submission WHERE draft_id = ?1", draft_id);
}

}  // namespace

std::string_view filing_state_text(FilingState s) {
  switch (s) {
    case FilingState::Unfiled:
      return "unfiled";
    case FilingState::Filed:
      return "filed";
    case FilingState::FilingFailed:
      return "filing_failed";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of the
  // three.
  return "unfiled";
}

std::optional<FilingState> parse_filing_state(std::string_view text) {
  // Parsing searches the texts of filing_state_text, so both directions share one spelling. A new
  // state has to be added to this list too, or its stored rows read as corrupt. The comparison is
  // exact: "Filed" gives nullopt.
  for (auto s : {FilingState::Unfiled, FilingState::Filed, FilingState::FilingFailed}) {
    if (filing_state_text(s) == text) return s;
  }
  return std::nullopt;
}

StoreResult<std::optional<SendSubmissionRecord>> submission_by_draft(Connection& conn,
                                                                     std::string_view draft_id) {
  auto st =
      TRY(prepare_bound(conn, std::string(kSelectSubmission) + "WHERE draft_id = ?1", draft_id));
  // A missing row is a success holding an empty optional, which callers must tell apart from a
  // failed read.
  if (!TRY(sq(st.step()))) return std::optional<SendSubmissionRecord>{};
  auto raw = TRY(raw_submission(st));
  return std::optional<SendSubmissionRecord>(TRY(submission_from_raw(std::move(raw))));
}

StoreResult<SendIntentRecorded> record_send_intent(Connection& conn,
                                                   const SendSubmissionRecord& record,
                                                   std::int64_t now_ms) {
  const std::string& d = record.draft_id;
  const std::string& a = record.account_id;
  using Answer = StoreResult<SendIntentRecorded>;
  // The checks, the takeover and the insert share one transaction, so what the checks saw still
  // holds when the row is written.
  return committed<SendIntentRecorded>(conn, [&]() -> StoreResult<Answer> {
    auto job = TRY(resend_job(conn, d));

    // Once a replacement took over this draft's identity, the draft never sends again.
    if (TRY(exists(conn, "SELECT 1 FROM engine_resend_job WHERE source_draft_id = ?1", d)) &&
        !TRY(has_row(conn, d))) {
      // Needs both a job naming this draft as its source and no row for it. While the source row
      // stands, because the job is only queued or was released, the intent goes on to the insert
      // and is answered with the stored row.
      return fail(StoreError::conflict("send identity was superseded by a confirmed replacement"));
    }

    if (!job) {
      if (TRY(exists(conn, "SELECT 1 FROM engine_resend_job WHERE draft_id = ?1", d)) &&
          !TRY(has_row(conn, d))) {
        // A job row exists but resend_job returned none, as after release_send_intent set finished
        // to 1; one confirmation covers one replacement.
        return fail(StoreError::conflict("replacement confirmation was already consumed"));
      }
    } else {
      // Fails through the outer result, so nothing is written and the job stays pending.
      if (job->source.account_id != a) {
        return fail(StoreError::conflict("replacement account mismatch"));
      }
      // Once the replacement has its own row, the takeover is done and the source row is gone.
      // Repeating these checks would then misread the missing source as a change, so a second
      // intent skips them and meets the insert conflict.
      if (!TRY(has_row(conn, d))) {
        if (job->confirmation_expired(now_ms)) {
          TRY(fail_resend_job(conn, *job, std::string(kConfirmationExpired)));
          // An inner failure, so the job's recorded failure commits along with the refusal.
          return Answer(fail(StoreError::conflict(std::string(kConfirmationExpired))));
        }
        auto source = TRY(submission_by_draft(conn, job->source.draft_id));
        // Compares all seven fields, so a new retained reference is enough to cancel, as is a
        // source row that has disappeared.
        if (!source || *source != job->source) {
          TRY(fail_resend_job(conn, *job, std::string(kChangedAfterConfirmation)));
          return Answer(fail(StoreError::conflict(std::string(kChangedAfterConfirmation))));
        }
        // Deleted in the same transaction as the insert below: if that fails, the source row comes
        // back.
        TRY(execute(conn, "DELETE FROM send_submission WHERE draft_id = ?1", job->source.draft_id));
      }
    }

    // State and references are literals here, so whatever the caller's record holds in them is
    // ignored. An existing row for the draft gives a count of 0 rather than an error.
    auto inserted = TRY(execute(conn,
                                "INSERT INTO send_submission(draft_id, account_id, "
                                "message_id_header, submitted_at_ms, filing_state, "
                                "sent_append_ref, retained_blob_ref) VALUES (?1, ?2, ?3, ?4, "
                                "'unfiled', NULL, NULL) ON CONFLICT(draft_id) DO NOTHING",
                                d, a, record.message_id_header, record.submitted_at_ms));
    if (inserted == 1) return Answer(SendIntentRecorded::fresh());

    auto stored = TRY(submission_by_draft(conn, d));
    if (!stored) {
      return fail(StoreError::corrupt("send_submission " + d +
                                      ": INSERT conflicted but no row is readable"));
    }
    // Nothing was written on this path: a row already stored for the draft means the takeover
    // block was skipped.
    if (stored->account_id != a) {
      return Answer(fail(StoreError::conflict(
          "send_submission draft " + d + " belongs to account " + stored->account_id +
          "; refusing to record a send of it for account " + a)));
    }
    return Answer(SendIntentRecorded{std::move(*stored)});
  });
}

StoreResult<void> mark_submission_accepted(Connection& conn, std::string_view draft_id,
                                           const std::string& retained_ref) {
  // Only the check trims; the reference is stored exactly as given.
  if (core::trim_white_space(retained_ref).empty()) {
    return fail(StoreError::schema("mark_submission_accepted " + std::string(draft_id) +
                                   ": the retained bytes must be named"));
  }
  return committed<void>(conn, [&]() -> StoreResult<StoreResult<void>> {
    // Matches unfiled and filing_failed rows alike, and a repeated call replaces the earlier
    // reference.
    auto n = TRY(execute(conn,
                         "UPDATE send_submission SET retained_blob_ref = ?2 WHERE draft_id = ?1 "
                         "AND filing_state <> 'filed'",
                         draft_id, retained_ref));
    if (n == 1) return StoreResult<void>();
    // Filed already: the bytes are no longer needed, and nothing changes.
    if (!TRY(submission_by_draft(conn, draft_id)))
      return StoreResult<void>(fail(not_found(draft_id)));
    return StoreResult<void>();
  });
}

StoreResult<void> mark_filed(Connection& conn, std::string_view draft_id,
                             const std::optional<std::string>& sent_append_ref) {
  // A single statement commits by itself, so full sync is enough without an explicit transaction.
  // When no row matches there is nothing to undo.
  return with_full_sync(conn, [&]() -> StoreResult<void> {
    // Has no phase guard: filing again overwrites the Sent reference, with NULL if none is given.
    auto n = TRY(execute(conn,
                         "UPDATE send_submission SET filing_state = 'filed', sent_append_ref = ?2 "
                         "WHERE draft_id = ?1",
                         draft_id, sent_append_ref));
    if (n == 0) return fail(not_found(draft_id));
    return {};
  });
}

StoreResult<void> mark_filing_failed(Connection& conn, std::string_view draft_id) {
  return committed<void>(conn, [&]() -> StoreResult<StoreResult<void>> {
    auto n = TRY(execute(conn,
                         "UPDATE send_submission SET filing_state = 'filing_failed' WHERE draft_id "
                         "= ?1 AND filing_state <> 'filed'",
                         draft_id));
    if (n == 1) return StoreResult<void>();
    if (!TRY(submission_by_draft(conn, draft_id)))
      return StoreResult<void>(fail(not_found(draft_id)));
    return StoreResult<void>();
  });
}

StoreResult<void> clear_retained_blob(Connection& conn, std::string_view draft_id) {
  return committed<void>(conn, [&]() -> StoreResult<StoreResult<void>> {
    // A filed row whose reference is already NULL still matches and counts as 1, so repeating the
    // call succeeds.
    auto n = TRY(execute(conn,
                         "UPDATE send_submission SET retained_blob_ref = NULL WHERE draft_id = ?1 "
                         "AND filing_state = 'filed'",
                         draft_id));
    if (n == 1) return StoreResult<void>();
    auto row = TRY(submission_by_draft(conn, draft_id));
    if (!row) return StoreResult<void>(fail(not_found(draft_id)));
    return StoreResult<void>(
        fail(StoreError::conflict("send_submission draft " + std::string(draft_id) + " is " +
                                  std::string(filing_state_text(row->filing_state)) +
                                  "; only a filed send may drop its retained bytes")));
  });
}

StoreResult<void> release_send_intent(Connection& conn, std::string_view draft_id) {
  return committed<void>(conn, [&]() -> StoreResult<StoreResult<void>> {
    // Both conditions are needed: an unfiled row with retained bytes was already accepted.
    auto n = TRY(execute(conn,
                         "DELETE FROM send_submission WHERE draft_id = ?1 AND filing_state = "
                         "'unfiled' AND retained_blob_ref IS NULL",
                         draft_id));
    if (n == 1) {
      // A released replacement hands the journal identity back to the send it replaced.
      if (auto job = TRY(resend_job(conn, draft_id))) {
        const auto& s = job->source;
        // A plain INSERT: a clash with an existing source row is an error that also undoes the
        // DELETE above.
        TRY(execute(conn,
                    "INSERT INTO send_submission(draft_id, account_id, message_id_header, "
                    "submitted_at_ms, filing_state, sent_append_ref, retained_blob_ref) VALUES "
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    s.draft_id, s.account_id, s.message_id_header, s.submitted_at_ms,
                    filing_state_text(s.filing_state), s.sent_append_ref, s.retained_blob_ref));
        // Without this the same confirmation could take over the source again.
        TRY(execute(conn, "UPDATE engine_resend_job SET finished = 1 WHERE draft_id = ?1",
                    job->draft_id));
      }
      return StoreResult<void>();
    }
    if (!TRY(submission_by_draft(conn, draft_id)))
      return StoreResult<void>(fail(not_found(draft_id)));
    return StoreResult<void>(fail(StoreError::conflict(
        "send_submission draft " + std::string(draft_id) +
        " was accepted by the mail server; an accepted send is never released for another "
        "submission")));
  });
}

StoreResult<std::vector<SendSubmissionRecord>> list_submissions_needing_work(
    Connection& conn, std::string_view account_id) {
  auto st = TRY(prepare_bound(conn,
                              std::string(kSelectSubmission) +
                                  "WHERE account_id = ?1 AND (filing_state <> 'filed' OR "
                                  "retained_blob_ref IS NOT NULL) ORDER BY submitted_at_ms ASC, "
                                  "draft_id ASC",
                              account_id));
  std::vector<SendSubmissionRecord> out;
  // One row with an unknown state fails the whole list instead of being left out of it.
  while (TRY(sq(st.step()))) {
    auto raw = TRY(raw_submission(st));
    out.push_back(TRY(submission_from_raw(std::move(raw))));
  }
  return out;
}

}  // namespace orlin::store
