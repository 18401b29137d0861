#pragma once
// The send journal of one account over the local store: every mail backend records
// through it, before and after each irreversible step, what happened to the send of a
// draft (store/send_journal.h keeps the records). The journal holds only its account and
// its store writer; everything it knows is in the store and survives a restart.
//
// Each operation is one store job on the blocking pool under the store lock; a store
// failure is answered with the store error's display text. Shared by any task.

#include <memory>
#include <optional>
#include <string>

#include "sending/send_journal.h"
#include "store/send_journal.h"
#include "writer/store_jobs_send.h"
#include "writer/store_writer.h"

namespace orlin::account {

// The state of a stored record: a failed filing whatever its retained bytes; filed with
// or without retained bytes; unfiled accepted (retained bytes named) or only submitted.
sending::SendRecordState send_record_state(const store::SendSubmissionRecord& record);

class StoreSendJournal final : public sending::SendJournal {
 public:
  // `clock` stamps intents; it must outlive the journal.
  StoreSendJournal(std::string account_id, writer::StoreWriter writer,
                   core::Clock& clock = core::real_clock());

  boost::asio::awaitable<sending::JournalResult<std::optional<sending::SendRecordState>>> lookup(
      std::string draft_id) override;
  boost::asio::awaitable<sending::JournalResult<std::optional<sending::SendRecordState>>>
  record_intent(std::string draft_id, std::optional<std::string> message_id) override;
  boost::asio::awaitable<sending::JournalResult<void>> release(std::string draft_id) override;
  boost::asio::awaitable<sending::JournalResult<void>> accepted(std::string draft_id,
                                                                std::string retained_ref) override;
  boost::asio::awaitable<sending::JournalResult<void>> filed(
      std::string draft_id, std::optional<std::string> sent_ref) override;
  boost::asio::awaitable<sending::JournalResult<void>> filing_failed(std::string draft_id) override;
  boost::asio::awaitable<sending::JournalResult<void>> draft_purged(std::string draft_id) override;
  boost::asio::awaitable<sending::JournalResult<std::vector<sending::PendingSend>>> pending() override;
  boost::asio::awaitable<sending::JournalResult<std::optional<std::string>>> recorded_message_id(
      std::string draft_id) override;

 private:
  std::string account_id_;
  writer::StoreSendJournal jobs_;
};

}  // namespace orlin::account
