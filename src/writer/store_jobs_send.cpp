/*
 * Runs the steps of a draft's send, discard and resend as jobs on the mail store, with the inputs
 * moved into each job's closure so that it does not depend on the caller's arguments. The journal
 * methods turn a store error into its display text, while the functions in `store_jobs` return the
 * store's error itself. Where a decision needs several store calls, an `_on` function makes them
 * on the locked store and its wrapper runs it as one job, so no other job comes between check and
 * write.
 */
#include "writer/store_jobs_send.h"

#include <chrono>

namespace orlin::writer {

using store::MailStore;
using store::StoreResult;

namespace {

// The journal's answer: the store's value, or its error as the display text.
template <class T>
Result<T, std::string> as_answer(StoreResult<T> r) {
  // An error becomes plain text here, so its kind is lost to the journal's caller. A void result
  // has no value to move, which is why the success path is split at compile time.
  if (!r) return fail(r.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Awaits a store job (already holding everything it needs) and answers with its value or
// its error's text.
template <class T>
boost::asio::awaitable<Result<T, std::string>> answer_of(
    boost::asio::awaitable<StoreResult<T>> job) {
  co_return as_answer(co_await std::move(job));
}

}  // namespace

// A failed read gives an error text, while a draft without a submission record is a success
// holding none. The method is not a coroutine: `with_store` is called at once, and only the
// waiting is left to the returned awaitable.
StoreSendJournal::Answer<std::optional<store::SendSubmissionRecord>> StoreSendJournal::lookup(
    std::string draft_id) const {
  return answer_of(writer_.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.get_submission(draft_id); }));
}

// The submission time is read when the method is called, not when the job reaches the store. It is
// in whole milliseconds since the clock's epoch, with the rest cut off: 1.2349 s gives 1234. Only
// the four fields set here are filled in; the others keep the record's defaults.
StoreSendJournal::Answer<store::SendIntentRecorded> StoreSendJournal::record_intent(
    std::string draft_id, std::string account_id, std::string message_id_header) const {
  store::SendSubmissionRecord record;
  record.draft_id = std::move(draft_id);
  record.account_id = std::move(account_id);
  record.message_id_header = std::move(message_id_header);
  record.submitted_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch())
          .count();
  return answer_of(writer_.with_store(
      [record = std::move(record)](MailStore& s) { return s.record_send_intent(record); }));
}

StoreSendJournal::Answer<void> StoreSendJournal::release(std::string draft_id) const {
  return answer_of(writer_.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.release_send_intent(draft_id); }));
}

StoreSendJournal::Answer<void> StoreSendJournal::accepted(std::string draft_id,
                                                          std::string retained_ref) const {
  return answer_of(writer_.with_store(
      [draft_id = std::move(draft_id), retained_ref = std::move(retained_ref)](MailStore& s) {
        return s.mark_submission_accepted(draft_id, retained_ref);
      }));
}

StoreSendJournal::Answer<void> StoreSendJournal::filed(
    std::string draft_id, std::optional<std::string> sent_append_ref) const {
  return answer_of(writer_.with_store(
      [draft_id = std::move(draft_id), sent_append_ref = std::move(sent_append_ref)](MailStore& s) {
        return s.mark_filed(draft_id, sent_append_ref);
      }));
}

StoreSendJournal::Answer<void> StoreSendJournal::filing_failed(std::string draft_id) const {
  return answer_of(writer_.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.mark_filing_failed(draft_id); }));
}

// Makes the same store call as `drop_retained_bytes`, differing only in how an error is returned.
StoreSendJournal::Answer<void> StoreSendJournal::draft_purged(std::string draft_id) const {
  return answer_of(writer_.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.clear_retained_blob(draft_id); }));
}

StoreSendJournal::Answer<std::vector<store::SendSubmissionRecord>> StoreSendJournal::pending(
    std::string account_id) const {
  return answer_of(writer_.with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.list_submissions_needing_work(account_id);
  }));
}

namespace store_jobs {

SendJob<std::optional<store::SendSubmissionRecord>> read_send_record(const StoreWriter& writer,
                                                                     std::string draft_id) {
  return writer.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.get_submission(draft_id); });
}

SendJob<std::vector<store::ResendJob>> read_interrupted_resends(const StoreWriter& writer,
                                                                std::string account_id) {
  return writer.with_store(
      [account_id = std::move(account_id)](MailStore& s) { return s.pending_resends(account_id); });
}

// True only if a record is stored for the source draft and compares equal to the given one. A
// draft with no record gives false, not an error; the has_value test also guards the second
// dereference.
StoreResult<bool> resend_source_unchanged_on(MailStore& store,
                                             const store::SendSubmissionRecord& source) {
  auto stored = store.get_submission(source.draft_id);
  if (!stored) return fail(std::move(stored).error());
  return stored->has_value() && **stored == source;
}

SendJob<bool> resend_source_unchanged(const StoreWriter& writer,
                                      store::SendSubmissionRecord source) {
  return writer.with_store(
      [source = std::move(source)](MailStore& s) { return resend_source_unchanged_on(s, source); });
}

// Writes without looking for a submission record, unlike `save_copy_unless_recorded`. The copy is
// wrapped in an optional because the store call also accepts none, as
// `drop_copy_unless_recorded_on` passes it. The account comes before the draft here but after it
// in those two functions, and since both are strings a swap would compile.
SendJob<void> save_send_copy(const StoreWriter& writer, std::string account_id,
                             std::string draft_id, store::SavedSendCopy copy) {
  return writer.with_store([account_id = std::move(account_id), draft_id = std::move(draft_id),
                            copy = std::optional(std::move(copy))](MailStore& s) {
    return s.save_send_copy(account_id, draft_id, copy);
  });
}

// Any record blocks the save, whatever its state, and the result is then success, so the caller
// cannot see whether the copy was written. The read and the write have to share one job: a send
// recorded between them would have its copy replaced. A failed read also leaves the copy
// untouched.
StoreResult<void> save_copy_unless_recorded_on(MailStore& store, const std::string& draft_id,
                                               const std::string& account_id,
                                               const store::SavedSendCopy& copy) {
  auto record = store.get_submission(draft_id);
  if (!record) return fail(std::move(record).error());
  // Once a send is recorded, the copy that went out is the one to keep.
  if (*record) return {};
  return store.save_send_copy(account_id, draft_id, copy);
}

SendJob<void> save_copy_unless_recorded(const StoreWriter& writer, std::string draft_id,
                                        std::string account_id, store::SavedSendCopy copy) {
  return writer.with_store([draft_id = std::move(draft_id), account_id = std::move(account_id),
                            copy = std::move(copy)](MailStore& s) {
    return save_copy_unless_recorded_on(s, draft_id, account_id, copy);
  });
}

// A record or a failed read leaves the copy in place; only a draft known to have no record reaches
// the store call that passes none.
StoreResult<void> drop_copy_unless_recorded_on(MailStore& store, const std::string& draft_id,
                                               const std::string& account_id) {
  auto record = store.get_submission(draft_id);
  if (!record) return fail(std::move(record).error());
  // A recorded send may still need its copy for a resend.
  if (*record) return {};
  return store.save_send_copy(account_id, draft_id, std::nullopt);
}

SendJob<void> drop_copy_unless_recorded(const StoreWriter& writer, std::string draft_id,
                                        std::string account_id) {
  return writer.with_store(
      [draft_id = std::move(draft_id), account_id = std::move(account_id)](MailStore& s) {
        return drop_copy_unless_recorded_on(s, draft_id, account_id);
      });
}

// Only reads, and leaves the decision to the caller; the record may have changed by the time a
// later job acts on the answer.
SendJob<std::optional<store::SendSubmissionRecord>> discard_gate(const StoreWriter& writer,
                                                                 std::string draft_id) {
  return writer.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.get_submission(draft_id); });
}

SendJob<void> drop_retained_bytes(const StoreWriter& writer, std::string draft_id) {
  return writer.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.clear_retained_blob(draft_id); });
}

// The removal comes first because it reports which threads it updated, and their headers must be
// read after it to show the new state. A failed header read returns its error although the removal
// call has already succeeded, so an error here does not prove that nothing was removed.
StoreResult<DiscardedRows> remove_discarded_rows_on(
    MailStore& store, const std::string& account_id,
    const std::vector<core::MessageId>& message_ids) {
  auto removed = store.remove_discarded_draft_rows(account_id, message_ids);
  if (!removed) return fail(std::move(removed).error());
  auto headers = store.thread_headers(account_id, removed->updated_threads);
  if (!headers) return fail(std::move(headers).error());
  return DiscardedRows{std::move(*removed), std::move(*headers)};
}

SendJob<DiscardedRows> remove_discarded_rows(const StoreWriter& writer, std::string account_id,
                                             std::vector<core::MessageId> message_ids) {
  return writer.with_store(
      [account_id = std::move(account_id), message_ids = std::move(message_ids)](MailStore& s) {
        return remove_discarded_rows_on(s, account_id, message_ids);
      });
}

// Gives the id of the draft being resent when `draft_id` has gone out and its resend job is still
// pending. For example, if d2's record has the right account and a retained blob, a pending job of
// d2 with source d1 yields d1. No record, another account, not yet sent and no pending job all
// give none as a success; only failed reads are errors.
StoreResult<std::optional<std::string>> resend_completion_on(MailStore& store,
                                                             const std::string& draft_id,
                                                             const std::string& account_id) {
  auto record = store.get_submission(draft_id);
  if (!record) return fail(std::move(record).error());
  if (!*record || (*record)->account_id != account_id) return std::optional<std::string>();
  // Either sign is enough: a filing state other than Unfiled, or a retained blob reference while
  // the state is still Unfiled.
  const bool sent = (*record)->filing_state != store::FilingState::Unfiled ||
                    (*record)->retained_blob_ref.has_value();
  if (!sent) return std::optional<std::string>();
  auto jobs = store.pending_resends(account_id);
  if (!jobs) return fail(std::move(jobs).error());
  for (const auto& job : *jobs) {
    if (job.draft_id == draft_id) return std::optional(job.source.draft_id);
  }
  return std::optional<std::string>();
}

SendJob<std::optional<std::string>> resend_completion(const StoreWriter& writer,
                                                      std::string draft_id,
                                                      std::string account_id) {
  return writer.with_store(
      [draft_id = std::move(draft_id), account_id = std::move(account_id)](MailStore& s) {
        return resend_completion_on(s, draft_id, account_id);
      });
}

SendJob<void> finish_resend_job(const StoreWriter& writer, std::string account_id,
                                std::string draft_id) {
  return writer.with_store([account_id = std::move(account_id), draft_id = std::move(draft_id)](
                               MailStore& s) { return s.finish_resend(account_id, draft_id); });
}

// Inside the closure the call goes to the store's member of the same name, not back to this
// function.
SendJob<void> fail_resend(const StoreWriter& writer, std::string account_id, std::string draft_id,
                          std::string reason) {
  return writer.with_store([account_id = std::move(account_id), draft_id = std::move(draft_id),
                            reason = std::move(reason)](MailStore& s) {
    return s.fail_resend(account_id, draft_id, reason);
  });
}

}  // namespace store_jobs
}  // namespace orlin::writer
