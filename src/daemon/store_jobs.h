#pragma once
// The store jobs of the daemon's own machinery: the serve loop's start-up work and account
// restarts, the command handler's store-backed answers, and the commits that follow a
// remote calendar change.
//
// Each runs through `StoreWriter::with_store` as one job, made when the function is called
// (the inputs are moved into it; the writer is not read again); unless its comment says
// otherwise it makes exactly one store call with the inputs given and returns that call's
// result unchanged, errors included. What the caller does with the result (replies,
// events, lines on standard error) is the caller's. The account changes of the engine are
// in engine.h, the checkpoint-maintenance jobs in wal_maintenance.h, the IMAP index jobs in
// imap_index_store.h, the recency repair and the cursor reads on the writer itself.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/evidence.h"
#include "core/provider/model.h"
#include "daemon/engine.h"
#include "store/calendar_store.h"
#include "store/local_search.h"
#include "store/resend_jobs.h"
#include "store/send_journal.h"
#include "store/store.h"
#include "writer/store_writer.h"

namespace orlin::daemon::store_jobs {

template <class T>
using Job = boost::asio::awaitable<store::StoreResult<T>>;

// ---- start-up and account restart ----

// Threads newly marked as having attachments.
Job<std::uint64_t> repair_thread_attachment_flags(const writer::StoreWriter& writer);
// The account's unfinished resend jobs, handed to a new account runtime.
Job<std::vector<store::ResendJob>> pending_resends(const writer::StoreWriter& writer,
                                                   std::string account_id);

// ---- the command handler ----

Job<store::LocalSearchOutcome> search_local(const writer::StoreWriter& writer,
                                            store::LocalSearchRequest request);
Job<core::MessageEvidence> query_evidence(const writer::StoreWriter& writer, std::string account_id,
                                          core::EvidenceQuery query);
Job<core::MessageTimeline> message_timeline(const writer::StoreWriter& writer,
                                            std::string account_id, std::string message_id);
// Before a send-later is enqueued: a draft that has a send record (or whose record cannot
// be read) is not scheduled.
Job<std::optional<store::SendSubmissionRecord>> get_submission(const writer::StoreWriter& writer,
                                                               std::string draft_id);
// What a re-key did: the rows moved, and the IMAP identifiers re-derived for the target
// (old to new, without the "imap/" prefix), which the offline queue's rows must follow.
struct Rekeyed {
  std::uint64_t moved = 0;
  std::map<std::string, std::string> renamed;
};
// The IMAP identifier scheme (imap/ids.h) for a re-key, offering `texts` beside the
// stored header values.
store::IdRederivation imap_id_rederivation(std::vector<std::string> texts);
// Rows moved from one account id to another (the handler runs it twice: the move, and a
// sweep after the source account's task stopped). IMAP identifiers are derived from the
// account id, so the moved ones are re-derived for the target, from the stored headers
// and the message keys and references of the source's stored IMAP index: two store calls
// in one job, the index read (an unreadable index only leaves out its texts) and the move.
Job<Rekeyed> rekey_account(const writer::StoreWriter& writer, std::string from_account_id,
                           std::string to_account_id);
Job<void> finish_resend(const writer::StoreWriter& writer, std::string account_id,
                        std::string draft_id);
Job<void> probe_write(const writer::StoreWriter& writer);

// ---- effects carried out by the shell ----

// A message as stored on this device, under whichever account holds it.
Job<std::optional<core::Message>> stored_message(const writer::StoreWriter& writer,
                                                 core::MessageId message_id);

// The local row after the calendar server accepted a create or an update.
struct CalendarCommit {
  store::CalendarEventRecord row;  // built from the written event
  std::string account_id;
  std::string event_id;
  std::optional<std::string> notes;  // blank counts as none
  bool is_update = false;
};

// The body of the calendar commit job, on the locked store: an update whose row carries no
// recurrence details keeps the stored event's; notes are merged into the details (a failed
// merge is Corrupt with the merge's text, and nothing is written); then the row is stored.
store::StoreResult<void> commit_calendar_write_on(store::MailStore& store,
                                                  const CalendarFeatures& calendar,
                                                  CalendarCommit commit);
Job<void> commit_calendar_write(const writer::StoreWriter& writer,
                                std::shared_ptr<const CalendarFeatures> calendar,
                                CalendarCommit commit);
// After the calendar server deleted an event; no stored row is the store's NotFound.
Job<void> commit_calendar_delete(const writer::StoreWriter& writer, std::string account_id,
                                 std::string event_id);

}  // namespace orlin::daemon::store_jobs
