#pragma once
// Two repairs of thread rows that earlier writes left behind the messages they hold.
//
// The attachment-flag repair raises `has_attachment` on every thread with a stored message
// that has attachments (one statement, idempotent). It runs once per file: the writes of
// this store keep the flag (every batch reconciles the threads it touches), so only a file
// written before that needs it, and at every start it read every message with attachments.
// A marker row in the cursor table (store-wide, account "") records that it ran; it
// commits with the repair.
//
// The recency repair moves every non-Gmail thread whose `last_message_at_ms` is older than
// its newest stored message forward to that message (time, sender as participant,
// subject when it has one, membership times and full-text row). It runs once per database
// in keyset batches, one transaction each; the caller passes each step's position to the
// next until a step returns none, and that last step sets `PRAGMA user_version` to 2.

#include <cstdint>
#include <optional>

#include "store/db.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

Result<std::uint64_t, StoreError> repair_thread_attachment_flags_on(Connection& conn);
Result<bool, StoreError> thread_recency_repair_pending_on(Connection& conn);
Result<RecencyRepairStep, StoreError> repair_thread_recency_step_on(
    Connection& conn, std::optional<std::int64_t> after_rowid, std::uint64_t batch_size);

}  // namespace orlin::store
