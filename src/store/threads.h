#pragma once
// Writing one `thread` row of a batch, in place, with everything derived from it.
//
// A thread row is updated in place or inserted, never deleted and inserted again: its
// full-text row lives at its rowid and messages, memberships and references hang off it
// with ON DELETE CASCADE. Besides the row, `upsert_thread_tx` decides the labels and the
// home folder (merged into the stored ones when the batch sees only one folder), decides
// which recency facet (subject, snippet, participants, last activity, importance) the row
// shows when the batch may carry an older view than the store, and then brings the
// full-text row, membership, folder counts, thread counts and attachment flag up to date.
// The full-text row of a stored thread is left alone when the write keeps the thread's
// subject and participants and its document brings no body: nothing it is built from moved.
//
// Runs inside the caller's open transaction (the batch's); never begins, commits or rolls
// back. Nothing is undone on failure: the caller rolls the whole batch back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

// The five columns that describe a thread's most recent state, handled as one unit.
struct RecencyFacet {
  std::string participants_json;
  std::string importance;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::int64_t last_message_at_ms = 0;

  // Whether this (stored) facet outranks an incoming one: a strictly newer stored time
  // wins; at equal times the stored facet stays only when its first participant is
  // another address (or only one side has participants). Unreadable stored participants:
  // the Corrupt error of `parse_participants`, naming `thread_id`.
  Result<bool, StoreError> outranks(std::string_view thread_id, std::int64_t incoming_ms,
                                    const std::vector<core::EmailAddress>& incoming) const;

  bool operator==(const RecencyFacet&) const = default;
};

// Merge: the batch may describe the thread only in part (one folder's view; every cursor
// but Gmail's), so its labels are added to the stored ones and a newer stored recency
// facet wins. Replace: the batch's labels and facet are complete. Folders: as Merge, but the
// batch's labels are every folder the thread is in now (read with its whole thread), so a
// stored label they lack goes; the ones kept keep their order.
enum class LabelMerge { Replace, Merge, Folders };
// When the thread's full-text row is written: now, or by the caller later in the same
// transaction (a batch that also writes the thread's messages refreshes the row once,
// after them).
enum class FtsWrite { Now, Deferred };

struct ThreadUpserted {
  bool kept_stored_facet = false;  // the stored recency facet stayed in the row
  bool created = false;            // there was no row before
  bool operator==(const ThreadUpserted&) const = default;
};

// Writes the thread row with its derived rows. `doc` is the batch's document for the
// thread.
Result<ThreadUpserted, StoreError> upsert_thread_tx(Connection& conn, const ThreadRow& row,
                                                    const FtsDoc& doc, LabelMerge merge,
                                                    FtsWrite fts = FtsWrite::Now);

// Raises `has_attachment` when a stored message of the thread has attachments; never
// lowers it.
Result<void, StoreError> reconcile_thread_attachment_flag_tx(Connection& conn,
                                                             std::string_view thread_id);

}  // namespace orlin::store
