/*
 * Keeps saved copies of sent mail and the jobs that send a replacement for an uncertain one, both
 * as JSON text in SQLite. enqueue_resend accepts a job only while the stored submission and saved
 * copy still equal the ones inside it, and then stores it as unfinished. pending_resends and
 * resend_job return unfinished jobs, until finish_resend or fail_resend marks the row finished.
 * The same writers and readers serve both tables, and stored text that cannot be read comes back
 * as a corrupt error.
 */
#include "store/resend_jobs.h"

#include <array>
#include <utility>

#include "core/json_fields.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace json = core::json;
using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

namespace {

// The order must match the FilingState enumerators, because read_submission_record casts a
// position in this list straight to the enum.
constexpr std::array<std::string_view, 3> kFilingStateNames = {"Unfiled", "Filed", "FilingFailed"};

// A field's position here is the index that read_submission_record switches on, so moving an entry
// means changing the switch as well. The same holds for the two tables below and their readers.
constexpr std::array<FieldSpec, 7> kRecordFields = {{
    {"draft_id", Presence::Required},
    {"account_id", Presence::Required},
    {"message_id_header", Presence::Required},
    {"submitted_at_ms", Presence::Required},
    {"filing_state", Presence::Required},
    {"sent_append_ref", Presence::Optional},
    {"retained_blob_ref", Presence::Optional},
}};

constexpr std::array<FieldSpec, 2> kCopyFields = {{
    {"rfc822", Presence::Required},
    {"from_identity", Presence::Optional},
}};

constexpr std::array<FieldSpec, 6> kJobFields = {{
    {"source", Presence::Required},
    {"draft_id", Presence::Required},
    {"intent", Presence::Required},
    {"copy", Presence::Required},
    {"confirmed_at_ms", Presence::Optional},
    {"failure_reason", Presence::Optional},
}};

std::string_view filing_state_name(FilingState s) {
  switch (s) {
    case FilingState::Unfiled:
      return kFilingStateNames[0];
    case FilingState::Filed:
      return kFilingStateNames[1];
    case FilingState::FilingFailed:
      return kFilingStateNames[2];
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new state is not handled.
  return kFilingStateNames[0];
}

Result<std::optional<std::string>, Error> read_opt_string(const Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

StoreError corrupt(const Error& e) { return StoreError::corrupt(e.text()); }

// T appears only in the return type, so callers must name it. Text that is not JSON and JSON of
// the wrong shape both end as a corrupt error carrying the reader's message.
template <class T, class F>
StoreResult<T> parse_stored(std::string_view text, F&& read) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(corrupt(parsed.error()));
  auto value = read(*parsed);
  if (!value) return fail(corrupt(value.error()));
  return std::move(*value);
}

// Consumes the statement and keeps row order. One unreadable job fails the whole list instead of
// being skipped.
StoreResult<std::vector<ResendJob>> read_jobs(Statement st) {
  std::vector<ResendJob> jobs;
  while (TRY(sq(st.step()))) {
    const auto text = TRY(sq(st.get_text(0)));
    jobs.push_back(TRY(parse_resend_job(text)));
  }
  return jobs;
}

// Turns SQLite errors met by the transaction wrapper itself into StoreError, the error type that
// the bodies already return.
auto map_sql() {
  return [](const SqliteError& e) { return store_error_from(e); };
}

}  // namespace

// A job that was never confirmed counts as expired. So does one confirmed in the future: now 5000
// and confirmation 5001 give an age of -1. The limit itself is already too old, since an age equal
// to kResendConfirmationValidMs expires.
bool ResendJob::confirmation_expired(std::int64_t now_ms) const {
  if (!confirmed_at_ms) return true;
  std::int64_t age = 0;
  // Extreme stored times can overflow the subtraction, which would be undefined for plain signed
  // arithmetic. For example, the largest 64-bit value minus -1 does not fit, and is treated as
  // expired.
  if (__builtin_sub_overflow(now_ms, *confirmed_at_ms, &age)) return true;
  return age < 0 || age >= kResendConfirmationValidMs;
}

// ---- JSON ----

void write_json(json::Writer& w, const SendSubmissionRecord& v) {
  w.begin_object();
  w.field("draft_id", v.draft_id);
  w.field("account_id", v.account_id);
  w.field("message_id_header", v.message_id_header);
  w.field("submitted_at_ms", v.submitted_at_ms);
  // The state is stored by name, and the name must be one that kFilingStateNames lists or the
  // record cannot be read back.
  w.field("filing_state", filing_state_name(v.filing_state));
  w.field_or_null("sent_append_ref", v.sent_append_ref);
  w.field_or_null("retained_blob_ref", v.retained_blob_ref);
  w.end_object();
}

void write_json(json::Writer& w, const SavedSendCopy& v) {
  w.begin_object();
  w.field("rfc822", v.rfc822);
  // The key is written in both cases, with null for a missing identity, so each saved copy has the
  // same two keys.
  w.key("from_identity");
  if (v.from_identity) {
    core::write_json(w, *v.from_identity);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const ResendJob& v) {
  w.begin_object();
  // Nested objects need their key written first; the overload for the member's type then writes
  // the value.
  w.key("source");
  write_json(w, v.source);
  w.field("draft_id", v.draft_id);
  w.field("intent", v.intent);
  w.key("copy");
  write_json(w, v.copy);
  w.field_or_null("confirmed_at_ms", v.confirmed_at_ms);
  w.field_or_null("failure_reason", v.failure_reason);
  w.end_object();
}

std::string saved_send_copy_json(const SavedSendCopy& copy) {
  std::string out;
  json::Writer w(out);
  write_json(w, copy);
  return out;
}

// Produces the text stored in job_json, which parse_resend_job turns back into a job.
std::string resend_job_json(const ResendJob& job) {
  std::string out;
  json::Writer w(out);
  write_json(w, job);
  return out;
}

Result<SendSubmissionRecord, Error> read_submission_record(const Value& v) {
  SendSubmissionRecord out;
  // read_record hands the callback each field's index in kRecordFields. A TRY inside the callback
  // leaves only the callback, and the outer TRY passes that error on to the caller.
  TRY(json::read_record(v, "struct SendSubmissionRecord", kRecordFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.draft_id = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.account_id = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.message_id_header = TRY(json::read_string(f));
                              break;
                            case 3:
                              out.submitted_at_ms = TRY(json::read_i64(f));
                              break;
                            case 4: {
                              auto index =
                                  TRY(json::read_name(f, kFilingStateNames, "variant identifier"));
                              // The cast relies on read_name returning a position within
                              // kFilingStateNames.
                              out.filing_state = static_cast<FilingState>(index);
                              break;
                            }
                            case 5:
                              out.sent_append_ref = TRY(read_opt_string(f));
                              break;
                            // Stands for index 6, the last entry of the table. A new field needs
                            // its own case, or its value would land here.
                            default:
                              out.retained_blob_ref = TRY(read_opt_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<SavedSendCopy, Error> read_saved_send_copy(const Value& v) {
  SavedSendCopy out;
  TRY(json::read_record(v, "struct SavedSendCopy", kCopyFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          if (i == 0) {
                            out.rfc822 = TRY(json::read_string(f));
                          } else {
                            out.from_identity = TRY(json::read_optional<core::EmailAddress>(
                                f, core::read_email_address));
                          }
                          return {};
                        }));
  return out;
}

Result<ResendJob, Error> read_resend_job(const Value& v) {
  ResendJob out;
  TRY(json::read_record(v, "struct ResendJob", kJobFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              // The nested record goes through its own reader, so an error inside
                              // it fails the whole job.
                              out.source = TRY(read_submission_record(f));
                              break;
                            case 1:
                              out.draft_id = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.intent = TRY(json::read_string(f));
                              break;
                            case 3:
                              out.copy = TRY(read_saved_send_copy(f));
                              break;
                            case 4:
                              out.confirmed_at_ms =
                                  TRY(json::read_optional<std::int64_t>(f, json::read_i64));
                              break;
                            default:
                              out.failure_reason = TRY(read_opt_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

StoreResult<SavedSendCopy> parse_saved_send_copy(std::string_view text) {
  return parse_stored<SavedSendCopy>(text, read_saved_send_copy);
}

StoreResult<ResendJob> parse_resend_job(std::string_view text) {
  return parse_stored<ResendJob>(text, read_resend_job);
}

// ---- saved copies ----

StoreResult<void> save_send_copy(Connection& conn, std::string_view account_id,
                                 std::string_view draft_id,
                                 const std::optional<SavedSendCopy>& copy) {
  // A given copy replaces the one stored for the same account and draft. An empty optional deletes
  // it, and deleting a copy that does not exist still succeeds because the row count is not
  // checked.
  if (copy) {
    TRY(execute(conn,
                "INSERT INTO engine_send_copy(account_id, draft_id, copy_json) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(account_id,draft_id) DO UPDATE SET copy_json=excluded.copy_json",
                account_id, draft_id, saved_send_copy_json(*copy)));
  } else {
    TRY(execute(conn, "DELETE FROM engine_send_copy WHERE account_id = ?1 AND draft_id = ?2",
                account_id, draft_id));
  }
  return {};
}

// No row gives an empty optional, while a row with unreadable text is an error, so callers can
// tell the two apart.
StoreResult<std::optional<SavedSendCopy>> get_send_copy(Connection& conn,
                                                        std::string_view account_id,
                                                        std::string_view draft_id) {
  auto st = TRY(prepare_bound(
      conn, "SELECT copy_json FROM engine_send_copy WHERE account_id = ?1 AND draft_id = ?2",
      account_id, draft_id));
  if (!TRY(sq(st.step()))) return std::optional<SavedSendCopy>{};
  const auto text = TRY(sq(st.get_text(0)));
  return std::optional<SavedSendCopy>(TRY(parse_saved_send_copy(text)));
}

// ---- jobs ----

StoreResult<std::optional<ResendJob>> resend_job(Connection& conn, std::string_view draft_id) {
  // Finished jobs are filtered out, so an empty result can mean either an unknown draft or a
  // finished job. fail_resend runs a second query to tell them apart.
  auto st = TRY(prepare_bound(
      conn, "SELECT job_json FROM engine_resend_job WHERE draft_id = ?1 AND finished = 0",
      draft_id));
  if (!TRY(sq(st.step()))) return std::optional<ResendJob>{};
  const auto text = TRY(sq(st.get_text(0)));
  return std::optional<ResendJob>(TRY(parse_resend_job(text)));
}

// Takes the job by value because the reason is added to it before the JSON is written again. It
// opens no transaction of its own; fail_resend calls it inside one.
StoreResult<void> fail_resend_job(Connection& conn, ResendJob job, const std::string& reason) {
  job.failure_reason = reason;
  auto n = TRY(execute(conn,
                       "UPDATE engine_resend_job SET finished = 1, job_json = ?1 WHERE draft_id = "
                       "?2 AND account_id = ?3",
                       resend_job_json(job), job.draft_id, job.source.account_id));
  // No matching row for this draft and account means that nothing was recorded, so it must not
  // pass as success.
  if (n != 1) return fail(StoreError::not_found("replacement " + job.draft_id));
  return {};
}

// The checks and the insert share one transaction, so the submission and copy that were compared
// are the ones in force when the job is stored. On a conflict no job is added.
StoreResult<void> enqueue_resend(Connection& conn, const ResendJob& job) {
  const std::string job_json = resend_job_json(job);
  const auto& source = job.source;
  return in_durable_transaction(conn, map_sql(), [&]() -> StoreResult<void> {
    auto stored = TRY(submission_by_draft(conn, source.draft_id));
    // The whole stored record must equal the job's source, not just its id. Since the two are
    // equal after that, testing the state and blob on source tests the stored row too: only an
    // unfiled send without a retained blob may be replaced.
    if (!stored || *stored != source || source.filing_state != FilingState::Unfiled ||
        source.retained_blob_ref) {
      return fail(StoreError::conflict("uncertain send changed before enqueue"));
    }
    auto copy = TRY(get_send_copy(conn, source.account_id, source.draft_id));
    // The job carries its own copy of the message, which must still match the saved one. A copy
    // deleted in the meantime is a conflict as well.
    if (!copy || *copy != job.copy) {
      return fail(StoreError::conflict("saved copy changed before enqueue"));
    }
    // draft_id names the replacement and source_draft_id the send it replaces. Finished starts at
    // 0, which makes the job visible to resend_job and pending_resends.
    TRY(execute(conn,
                "INSERT INTO engine_resend_job(draft_id, account_id, source_draft_id, job_json, "
                "finished) VALUES (?1, ?2, ?3, ?4, 0)",
                job.draft_id, source.account_id, source.draft_id, job_json));
    return {};
  });
}

// Sorting by rowid gives repeated calls the same order. A finished job drops out of the list, but
// its row stays in the table.
StoreResult<std::vector<ResendJob>> pending_resends(Connection& conn, std::string_view account_id) {
  return read_jobs(TRY(prepare_bound(conn,
                                     "SELECT job_json FROM engine_resend_job WHERE account_id = ?1 "
                                     "AND finished = 0 ORDER BY rowid ASC",
                                     account_id)));
}

// Can be repeated: if the job is already finished for this account, the call succeeds and keeps
// the stored reason, even when a different one is passed.
StoreResult<void> fail_resend(Connection& conn, std::string_view account_id,
                              std::string_view draft_id, const std::string& reason) {
  return in_durable_transaction(conn, map_sql(), [&]() -> StoreResult<void> {
    auto job = TRY(resend_job(conn, draft_id));
    if (!job) {
      auto st = TRY(prepare_bound(conn,
                                  "SELECT 1 FROM engine_resend_job WHERE draft_id = ?1 AND "
                                  "account_id = ?2 AND finished = 1",
                                  draft_id, account_id));
      if (TRY(sq(st.step()))) return {};
      return fail(StoreError::not_found("replacement " + std::string(draft_id)));
    }
    // resend_job looks up by draft alone, so the account has to be compared here before the job is
    // changed.
    if (job->source.account_id != account_id) {
      return fail(StoreError::conflict("replacement account mismatch"));
    }
    return fail_resend_job(conn, std::move(*job), reason);
  });
}

// Leaves job_json untouched and changes only the finished flag. A repeated call also succeeds,
// because SQLite counts the matched row even when the flag was already 1; only an unknown account
// and draft pair gives not_found.
StoreResult<void> finish_resend(Connection& conn, std::string_view account_id,
                                std::string_view draft_id) {
  return with_full_sync(conn, [&]() -> StoreResult<void> {
    auto n = TRY(execute(
        conn, "UPDATE engine_resend_job SET finished = 1 WHERE account_id = ?1 AND draft_id = ?2",
        account_id, draft_id));
    if (n == 0) return fail(StoreError::not_found("replacement " + std::string(draft_id)));
    return {};
  });
}

}  // namespace orlin::store
