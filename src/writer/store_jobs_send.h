#pragma once
// The store jobs behind sending: the durable send journal every mail backend writes
// through (`StoreSendJournal`), the confirmed-send and resend work of the account runtime,
// the discard of a draft, and the finishing or failing of a resend job. The send rules
// themselves (when a send is allowed, retried, resent or refused) are the callers'; these
// jobs read and write the journal records. Every job runs through
// `StoreWriter::with_store`; a job of two calls holds the store mutex across both, so no
// other store user sees the state between them, and a job whose first call fails makes no
// second call. Journal refusals come from the store calls and pass through unchanged.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/runtime.h"
#include "store/mail_records.h"
#include "store/resend_jobs.h"
#include "store/send_journal.h"
#include "store/store.h"
#include "writer/store_writer.h"

namespace orlin::writer {

// The send journal of one daemon over the store, one store job per operation. A store
// failure reaches the backend as the display text of the `StoreError`. Shared by the
// backends of every account; any task. Each operation builds its job when it is called
// (an intent is stamped then), so the returned operation does not refer to the journal.
class StoreSendJournal {
 public:
  template <class T>
  using Answer = boost::asio::awaitable<Result<T, std::string>>;

  // `clock` stamps intents with their submission time; it must outlive the journal.
  StoreSendJournal(StoreWriter writer, core::Clock& clock)
      : writer_(std::move(writer)), clock_(&clock) {}

  Answer<std::optional<store::SendSubmissionRecord>> lookup(std::string draft_id) const;
  // Records the intent, submitted now.
  Answer<store::SendIntentRecorded> record_intent(std::string draft_id, std::string account_id,
                                                  std::string message_id_header) const;
  Answer<void> release(std::string draft_id) const;
  Answer<void> accepted(std::string draft_id, std::string retained_ref) const;
  Answer<void> filed(std::string draft_id, std::optional<std::string> sent_append_ref) const;
  Answer<void> filing_failed(std::string draft_id) const;
  Answer<void> draft_purged(std::string draft_id) const;
  Answer<std::vector<store::SendSubmissionRecord>> pending(std::string account_id) const;

 private:
  StoreWriter writer_;
  core::Clock* clock_;
};

namespace store_jobs {

template <class T>
using SendJob = boost::asio::awaitable<store::StoreResult<T>>;

// ---- confirmed sends and resends ----

SendJob<std::optional<store::SendSubmissionRecord>> read_send_record(const StoreWriter& writer,
                                                                     std::string draft_id);
// The account's unfinished resend jobs.
SendJob<std::vector<store::ResendJob>> read_interrupted_resends(const StoreWriter& writer,
                                                                std::string account_id);

// Whether the uncertain send a resend job replaces is still stored exactly as the job
// recorded it (every field equal); false when it changed or is gone.
store::StoreResult<bool> resend_source_unchanged_on(store::MailStore& store,
                                                    const store::SendSubmissionRecord& source);
SendJob<bool> resend_source_unchanged(const StoreWriter& writer,
                                      store::SendSubmissionRecord source);

SendJob<void> save_send_copy(const StoreWriter& writer, std::string account_id,
                             std::string draft_id, store::SavedSendCopy copy);
// Saves the copy only while the draft has no send record; with one nothing is written and
// the result is success.
store::StoreResult<void> save_copy_unless_recorded_on(store::MailStore& store,
                                                      const std::string& draft_id,
                                                      const std::string& account_id,
                                                      const store::SavedSendCopy& copy);
SendJob<void> save_copy_unless_recorded(const StoreWriter& writer, std::string draft_id,
                                        std::string account_id, store::SavedSendCopy copy);
// Deletes the saved copy only while the draft has no send record; with one the copy stays.
store::StoreResult<void> drop_copy_unless_recorded_on(store::MailStore& store,
                                                      const std::string& draft_id,
                                                      const std::string& account_id);
SendJob<void> drop_copy_unless_recorded(const StoreWriter& writer, std::string draft_id,
                                        std::string account_id);

// ---- draft discard ----

// The discard gate's read of the draft's send record.
SendJob<std::optional<store::SendSubmissionRecord>> discard_gate(const StoreWriter& writer,
                                                                 std::string draft_id);
SendJob<void> drop_retained_bytes(const StoreWriter& writer, std::string draft_id);

struct DiscardedRows {
  store::RowsRemoved removed;
  std::vector<core::ThreadHeader> headers;  // of the threads still there, for the delta
  bool operator==(const DiscardedRows&) const = default;
};
// Removes the discarded draft's rows, then reads the headers of the threads that remain;
// a failed header read is the result (the removal stays done).
store::StoreResult<DiscardedRows> remove_discarded_rows_on(
    store::MailStore& store, const std::string& account_id,
    const std::vector<core::MessageId>& message_ids);
SendJob<DiscardedRows> remove_discarded_rows(const StoreWriter& writer, std::string account_id,
                                             std::vector<core::MessageId> message_ids);

// ---- resend completion ----

// When the replacement draft of an unfinished resend job of the account has been sent
// (its record belongs to the account and is filed, failed filing, or holds retained
// bytes), the draft id of the job's source record; otherwise none.
store::StoreResult<std::optional<std::string>> resend_completion_on(store::MailStore& store,
                                                                    const std::string& draft_id,
                                                                    const std::string& account_id);
SendJob<std::optional<std::string>> resend_completion(const StoreWriter& writer,
                                                      std::string draft_id, std::string account_id);
SendJob<void> finish_resend_job(const StoreWriter& writer, std::string account_id,
                                std::string draft_id);
SendJob<void> fail_resend(const StoreWriter& writer, std::string account_id, std::string draft_id,
                          std::string reason);

}  // namespace store_jobs
}  // namespace orlin::writer
