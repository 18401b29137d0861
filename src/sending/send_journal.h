#pragma once
// The send journal: how every mail backend writes down, durably and around each
// irreversible step, what happened to the send of one draft, so that a draft whose earlier
// submission may have reached a server is never submitted again by accident and an
// interrupted send is finished after a restart.
//
// Record transitions, as backends drive them:
//   no record  -> Submitted       record_intent, before the message is handed to the server
//   Submitted  -> no record       release, when the server definitely refused the message
//   Submitted  -> Accepted        accepted (or, after a restart, proof of delivery)
//   Accepted / FilingFailed -> FiledRetained   filed
//   Accepted   -> FilingFailed    filing_failed
//   FiledRetained -> Filed        draft_purged, once the draft's copies are gone
// A Submitted record whose outcome is open is never released nor resent by a backend.
//
// The engine implements the interface over the local store (one journal per account) and
// makes one journal current for each remote operation that may send (`with_send_journal`);
// backends reach it with `current_send_journal`. A backend that finds none sends
// unjournaled.
//
// Errors are the implementation's own texts; backends only embed them in their messages.
// Journals are shared across tasks and threads: implementations must be thread-safe.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/provider/error.h"
#include "core/result.h"

namespace orlin::sending {

// The state of one draft's send record. A draft without a record is reported as an absent
// optional, distinct from all five. Derived from the stored record: a failed filing gives
// FilingFailed; filed gives FiledRetained while a retained copy is named, else Filed;
// unfiled gives Accepted while a retained copy is named, else Submitted.
enum class SendRecordState : std::uint8_t {
  Filed,          // Sent copy filed, retained draft copy no longer named: nothing left to do
  FiledRetained,  // Sent copy filed, the draft copy is still to be removed
  Submitted,      // handed to the submission server, acceptance never recorded: outcome open
  Accepted,       // accepted, retained copy named, Sent copy not filed yet
  FilingFailed,   // accepted, but filing the Sent copy failed durably
};

// One unfinished send, as `pending` lists it.
struct PendingSend {
  std::string draft_id;
  std::optional<std::string> message_id;  // the Message-ID recorded with the intent
  SendRecordState state = SendRecordState::Submitted;
  bool operator==(const PendingSend&) const = default;
};

// The failure of a journal operation: the implementation's text (e.g. its store error).
using SendJournalError = std::string;

template <class T>
using JournalResult = Result<T, SendJournalError>;

class SendJournal {
 public:
  virtual ~SendJournal() = default;

  // The draft's record state, or none without a record. A record of another account is an
  // error ("draft " + id + " has a send record under another account").
  virtual boost::asio::awaitable<JournalResult<std::optional<SendRecordState>>> lookup(
      std::string draft_id) = 0;

  // Without a record: creates one (unfiled, no retained copy, this Message-ID, the current
  // time in milliseconds as submission time) and answers none, meaning "recorded now,
  // proceed". With a record: creates nothing and answers its state. A record of another
  // account is an error.
  virtual boost::asio::awaitable<JournalResult<std::optional<SendRecordState>>> record_intent(
      std::string draft_id, std::optional<std::string> message_id) = 0;

  // Deletes an unfiled record that names no retained copy, so the draft may be submitted
  // again. A record with a retained copy (an accepted send) is never released: an error.
  virtual boost::asio::awaitable<JournalResult<void>> release(std::string draft_id) = 0;

  // Records the server's acceptance by naming where the accepted bytes stay, unless the
  // record is already filed.
  virtual boost::asio::awaitable<JournalResult<void>> accepted(std::string draft_id,
                                                               std::string retained_ref) = 0;

  // Sets the filing state to filed and stores where the sent copy was filed.
  virtual boost::asio::awaitable<JournalResult<void>> filed(
      std::string draft_id, std::optional<std::string> sent_ref) = 0;

  // Sets the filing state to failed, unless the record is already filed.
  virtual boost::asio::awaitable<JournalResult<void>> filing_failed(std::string draft_id) = 0;

  // Clears the retained-copy reference of a filed record.
  virtual boost::asio::awaitable<JournalResult<void>> draft_purged(std::string draft_id) = 0;

  // Every record of the account not yet filed or still naming a retained copy (states
  // FiledRetained, Submitted, Accepted, FilingFailed), ordered by submission time, then by
  // draft identifier.
  virtual boost::asio::awaitable<JournalResult<std::vector<PendingSend>>> pending() = 0;

  // The Message-ID recorded with the draft's intent; none without a record, for a record
  // without one, or from a journal that does not keep it (the default), in which case
  // nothing is tied to the record by it.
  virtual boost::asio::awaitable<JournalResult<std::optional<std::string>>> recorded_message_id(
      std::string draft_id);
};

using SendJournalPtr = std::shared_ptr<SendJournal>;

// Runs `op` with `journal` as the current journal of the running task and answers the
// operation's result. The journal is visible to `op` and to everything it awaits (its
// timeouts and selects included) wherever it resumes; tasks spawned from inside `op` are
// other tasks and do not see it. Cancellation of the caller reaches `op`.
boost::asio::awaitable<Result<void, core::ProviderError>> with_send_journal(
    SendJournalPtr journal, boost::asio::awaitable<Result<void, core::ProviderError>> op);

// The journal made current for the running task by `with_send_journal` (a new shared
// pointer to it), or null outside any such scope. Must be awaited by the task itself.
boost::asio::awaitable<SendJournalPtr> current_send_journal();

}  // namespace orlin::sending
