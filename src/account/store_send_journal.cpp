/*
 * Adapts the store's send jobs to the journal interface of one account. A call passes its draft id
 * to `jobs_`, and records that come back are reduced to a `SendRecordState` by
 * `send_record_state`, so callers see states rather than rows. Store errors travel back as the
 * failed result, while an empty optional inside a successful result means there is nothing to
 * report. Jobs that take only a draft id are not limited to this account, so the two methods that
 * look up a single draft compare the account themselves.
 */
#include "account/store_send_journal.h"

#include <fmt/format.h>

#include "account/account_runtime.h"
#include "account/fault_points.h"

namespace orlin::account {

sending::SendRecordState send_record_state(const store::SendSubmissionRecord& record) {
  using State = sending::SendRecordState;
  // The retained reference splits two of the filing states: an unfiled record with a reference is
  // Accepted, and once filed with it still set becomes FiledRetained.
  switch (record.filing_state) {
    case store::FilingState::FilingFailed:
      return State::FilingFailed;
    case store::FilingState::Filed:
      return record.retained_blob_ref ? State::FiledRetained : State::Filed;
    case store::FilingState::Unfiled:
      return record.retained_blob_ref ? State::Accepted : State::Submitted;
  }
  // Reached only when the stored value matches no enumerator; it then reads as the least advanced
  // state.
  return State::Submitted;
}

StoreSendJournal::StoreSendJournal(std::string account_id, writer::StoreWriter writer,
                                   core::Clock& clock)
    : account_id_(std::move(account_id)), jobs_(std::move(writer), clock) {}

boost::asio::awaitable<sending::JournalResult<std::optional<sending::SendRecordState>>>
StoreSendJournal::lookup(std::string draft_id) {
  auto record = co_await jobs_.lookup(draft_id);
  if (!record) co_return fail(std::move(record).error());
  if (!*record) co_return std::optional<sending::SendRecordState>();
  // Another account's record is an error here, not an empty answer, which would look like a draft
  // that has no record.
  if ((*record)->account_id != account_id_) {
    co_return fail(fmt::format("draft {} has a send record under another account", draft_id));
  }
  co_return std::optional<sending::SendRecordState>(send_record_state(**record));
}

boost::asio::awaitable<sending::JournalResult<std::optional<sending::SendRecordState>>>
StoreSendJournal::record_intent(std::string draft_id, std::optional<std::string> message_id) {
  // An absent message id is stored as an empty string; `pending` and `recorded_message_id` turn it
  // back into an empty optional.
  auto recorded =
      co_await jobs_.record_intent(std::move(draft_id), account_id_, message_id.value_or(""));
  if (!recorded) co_return fail(std::move(recorded).error());
  // Empty tells the caller that this call created the record; a state means one already existed,
  // so a repeated call for a draft gets its earlier progress.
  if (recorded->is_fresh()) {
    fault_point("journal.intent_recorded");
    co_return std::optional<sending::SendRecordState>();
  }
  co_return std::optional<sending::SendRecordState>(send_record_state(*recorded->existing));
}

boost::asio::awaitable<sending::JournalResult<void>> StoreSendJournal::release(
    std::string draft_id) {
  co_return co_await jobs_.release(std::move(draft_id));
}

boost::asio::awaitable<sending::JournalResult<void>> StoreSendJournal::accepted(
    std::string draft_id, std::string retained_ref) {
  fault_point("journal.before_accepted");
  co_return co_await jobs_.accepted(std::move(draft_id), std::move(retained_ref));
}

boost::asio::awaitable<sending::JournalResult<void>> StoreSendJournal::filed(
    std::string draft_id, std::optional<std::string> sent_ref) {
  auto r = co_await jobs_.filed(std::move(draft_id), std::move(sent_ref));
  // Reached only once the job has succeeded; a failure goes back to the caller unchanged.
  if (r) fault_point("journal.filed");
  co_return r;
}

boost::asio::awaitable<sending::JournalResult<void>> StoreSendJournal::filing_failed(
    std::string draft_id) {
  co_return co_await jobs_.filing_failed(std::move(draft_id));
}

boost::asio::awaitable<sending::JournalResult<void>> StoreSendJournal::draft_purged(
    std::string draft_id) {
  auto r = co_await jobs_.draft_purged(std::move(draft_id));
  if (r) fault_point("journal.purged");
  co_return r;
}

boost::asio::awaitable<sending::JournalResult<std::vector<sending::PendingSend>>>
StoreSendJournal::pending() {
  auto records = co_await jobs_.pending(account_id_);
  if (!records) co_return fail(std::move(records).error());
  std::vector<sending::PendingSend> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    std::optional<std::string> mid;
    if (!r.message_id_header.empty()) mid = r.message_id_header;
    out.push_back(sending::PendingSend{r.draft_id, std::move(mid), send_record_state(r)});
  }
  co_return out;
}

boost::asio::awaitable<sending::JournalResult<std::optional<std::string>>>
StoreSendJournal::recorded_message_id(std::string draft_id) {
  auto record = co_await jobs_.lookup(draft_id);
  if (!record) co_return fail(std::move(record).error());
  // Unlike `lookup`, a record under another account gives an empty answer here, the same as no
  // record or no stored id.
  if (!*record || (*record)->account_id != account_id_ || (*record)->message_id_header.empty()) {
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>((*record)->message_id_header);
}

sending::SendJournalPtr AccountRuntime::send_journal() const {
  // Without a store there is no journal, so callers must check for null. Otherwise each call
  // builds a new one, holding a reference to the runtime's clock.
  if (!store) return nullptr;
  return std::make_shared<StoreSendJournal>(account_id(), *store, *clock);
}

}  // namespace orlin::account
