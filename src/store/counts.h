#pragma once
// Folder membership and counts: the incremental operations beside the folder keys and the
// rebuilds of mail_rebuild.h.
//
// `thread_label` lists every folder a thread is shown in and `thread_counts` holds, per
// (account, folder), the number of member threads and how many of them are unread. Both
// change only inside the transaction that changes the thread row, following one pattern:
// read `prior_count_facet` before the row changes, change it, get the new facet (from
// `sync_membership_tx` or built by the caller) and `apply_count_transition` from the one
// to the other. A thread that disappears gives its prior facet to `subtract_count_facet`.
//
// Every `_tx` function runs inside the caller's open transaction and never begins,
// commits or rolls back; on failure the caller rolls back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/mail_rebuild.h"
#include "store/store.h"

namespace orlin::store {

// The role a stored folder key names: exactly one of the seven words gives that role,
// any other text (the empty one included) a custom role with that text.
core::FolderRole role_from_folder_key(std::string_view key);

// Rewrites the thread's membership from its stored labels and primary folder and returns
// its new facet; none (and nothing written) when the thread row is missing. Unreadable
// labels: Corrupt "thread <id>: unparseable labels_json: ...". The primary folder is left
// as stored.
Result<std::optional<CountFacet>, StoreError> sync_membership_tx(Connection& conn,
                                                                 std::string_view thread_id);

// Takes a deleted thread's contribution out of the counts.
Result<void, StoreError> subtract_count_facet(Connection& conn, const CountFacet& facet);

// Counts a thread is known to have had before a write.
struct CountHint {
  std::int64_t message_count = 0;
  std::int64_t unread_count = 0;
  bool operator==(const CountHint&) const = default;
};

// How many of a thread's messages are stored, and how many of those are unread.
struct StoredCounts {
  std::int64_t messages = 0;
  std::int64_t unread = 0;
};
Result<StoredCounts, StoreError> stored_counts_tx(Connection& conn, std::string_view thread_id);

enum class KeepHigherUnread { No, Yes };

// Brings the thread's own message and unread counts in line with its stored messages: the
// message count never goes down, and the unread count follows the stored messages only
// when every message of the thread is stored. A thread without stored messages keeps the
// provider's counts. A change of the unread state moves the folder counts with it.
Result<void, StoreError> reconcile_thread_counts_tx(Connection& conn, std::string_view thread_id,
                                                    KeepHigherUnread keep_higher_unread,
                                                    const std::optional<CountHint>& hint);

// The stored labels of a thread or message as roles.
Result<std::vector<core::FolderRole>, core::json::Error> parse_labels(std::string_view json);

}  // namespace orlin::store
