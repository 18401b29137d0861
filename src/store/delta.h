#pragma once
// Persisting one synced batch: every row of the batch, what it removed, every derived row,
// the IMAP index rows it carries and the cursor the batch ends at, in one transaction, or
// nothing at all. A cursor is never stored for mail that is not: after a failure the
// scope's cursor is still where the batch started, so the same batch can be synced and
// applied again.
//
// How the batch describes its threads follows its cursor. A Gmail batch is complete: its
// labels replace the stored ones and a removed thread is gone. An IMAP or Graph batch sees
// one folder: its labels are added to the stored ones and a removed thread only leaves
// that folder (it is deleted when no folder is left, or when the batch names no folder).
//
// Learning contacts from the batch's messages belongs to the contact store; the caller
// passes that step in, and is told whether any contact row changed (only for a batch that
// committed).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

// Learns the contacts of one message inside the batch's transaction; true when a contact
// row changed.
using ContactLearner = std::function<Result<bool, StoreError>(Connection&, const MessageRow&)>;

// `emptied_threads`: the threads the batch deleted because it took their last message
// (removed on the server, or moved under another thread by rethreading) and counted none
// left, in the order deleted (a removed thread the batch's folder-scoped removal kept for
// another label is among them when the batch also took its last message).
struct DeltaApplied {
  bool contacts_changed = false;
  std::vector<std::string> emptied_threads;
  bool operator==(const DeltaApplied&) const = default;
};

// Begins, applies and commits one batch; on any failure rolls back and returns the error of
// the failing step. `fts_docs` are the batch's full-text documents per thread (a later one
// for the same thread wins). `learn` may be empty (no contact learning).
Result<DeltaApplied, StoreError> apply_delta_on(
    Connection& conn, const StoreDelta& delta,
    const std::vector<std::pair<core::ThreadId, FtsDoc>>& fts_docs, const ContactLearner& learn);

}  // namespace orlin::store
