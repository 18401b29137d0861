#pragma once
// The records the mail read model of the store takes and gives: what one synced batch
// carries (`StoreDelta` with its thread and message rows), the results of removals, reads
// and repairs, folder trees and their discovery outcomes, and the IMAP index as stored.
//
// Plain values: public fields, deep copies, defaulted equality; no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/provider/cursor.h"
#include "core/provider/model.h"

namespace orlin::store {

// One thread of a batch: the provider's header and the folder key the producer chose as
// its home (the store writer takes `primary_folder_of` of the labels).
struct ThreadRow {
  core::ThreadHeader header;
  std::string primary_folder;
  bool operator==(const ThreadRow&) const = default;
};

// One message of a batch. The three captured header values are written from here, not from
// the fields of the same names inside `message` (the importer leaves them absent).
struct MessageRow {
  core::Message message;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::optional<std::string> authentication_results;
  bool operator==(const MessageRow&) const = default;
};

// The order a batch's thread and message rows are written in. `ById` asks for the rows in
// id order, the threads' rowids following it: each hashed-id index then takes the batch's
// keys in ascending order, one leaf after the next, where rows in arrival order land all over
// it. The store honours it only for a batch whose rows cannot see one another's writes (no
// removals, thread ids, message ids and Message-ID headers each distinct, no sibling id),
// and otherwise writes the rows as given; contacts are learned in the given order either
// way.
enum class RowOrder { AsGiven, ById };

// One persisted batch of one sync scope.
struct StoreDelta {
  std::string account_id;          // the account of every row
  std::string mailbox;             // the scope key; also the key of the cursor row
  std::vector<ThreadRow> threads;  // added headers first, then updated ones
  std::vector<MessageRow> messages;
  std::vector<core::ThreadId> removed_thread_ids;    // left the scope
  std::vector<core::MessageId> removed_message_ids;  // deleted
  std::optional<core::FolderRole> label_role;        // role of the scope, when it is one folder
  core::SyncCursor cursor;                           // where the scope is after this batch
  RowOrder row_order = RowOrder::AsGiven;
  // The scope's IMAP index rows, written with the cursor (imap_index_write_tx).
  std::optional<core::SyncIndexRows> imap_index = std::nullopt;
  // Threads whose every message is in `messages` (a fetch of the whole thread): they keep
  // exactly those, and counts to match.
  std::vector<core::ThreadId> whole_threads = {};
  // Threads whose header labels are every folder holding their messages: they replace the
  // stored labels instead of joining them.
  std::vector<core::ThreadId> whole_labels = {};
  // Read and starred states the pass listed: each stored message the batch does not write
  // itself takes its state, and its thread's counts follow.
  std::vector<core::ListedMessageState> message_states = {};
  bool operator==(const StoreDelta&) const = default;
};

// A thread whose stored content is incomplete; also the keyset cursor of the next page.
struct MissingBodyRow {
  core::ThreadId thread_id;
  std::int64_t last_message_at_ms = 0;
  bool operator==(const MissingBodyRow&) const = default;
};

// One thread found for a meeting brief.
struct BriefThreadHit {
  std::string thread_id;
  std::string account_id;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::int64_t last_message_at_ms = 0;
  bool operator==(const BriefThreadHit&) const = default;
};

// What removing a discarded draft's rows changed; both lists ascending.
struct RowsRemoved {
  std::vector<core::ThreadId> updated_threads;  // touched and still there
  std::vector<core::ThreadId> removed_threads;  // deleted because they were left empty
  bool operator==(const RowsRemoved&) const = default;
};

// One step of the thread-recency repair.
struct RecencyRepairStep {
  std::optional<std::int64_t> next_after_rowid;  // none once the scan reached the end
  std::uint64_t scanned = 0;
  std::uint64_t repaired = 0;
  bool operator==(const RecencyRepairStep&) const = default;
};

// One folder of an account's tree.
struct FolderRecord {
  std::string scope_key;              // unique within the account
  std::optional<std::string> parent;  // scope key of the parent; none at top level
  core::FolderRole role;
  std::string display_name;
  bool selectable = true;  // false for a container without mail of its own
  std::int64_t sort_order = 0;
  bool operator==(const FolderRecord&) const = default;
};

// The outcome of one folder discovery.
struct FolderDiscoveryOutcome {
  struct Discovered {
    std::int64_t discovered_at_ms = 0;
    std::int64_t system_count = 0;  // folders with a system role
    std::int64_t label_count = 0;   // selectable custom folders and labels
    bool operator==(const Discovered&) const = default;
  };
  struct Failed {
    std::string error_class;  // "auth", "network", ...; never a message text
    std::int64_t attempted_at_ms = 0;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Discovered, Failed> outcome;
  bool operator==(const FolderDiscoveryOutcome&) const = default;
};

// One entry of the IMAP message index: an opaque JSON value the store keeps verbatim.
struct ImapIndexEntry {
  core::json::Value value;
  bool operator==(const ImapIndexEntry&) const = default;
};

// One mailbox's stored index, entries in ascending UID order.
struct ImapIndexMailbox {
  std::string mailbox;
  std::uint32_t uid_validity = 0;
  std::vector<std::pair<std::uint32_t, ImapIndexEntry>> entries;
  bool operator==(const ImapIndexMailbox&) const = default;
};

}  // namespace orlin::store
