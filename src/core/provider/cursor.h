#pragma once
// Incremental sync state of one scope: the resume cursor of each kind of backend, the
// scope record a sync cycle walks, and the batch one pass returns.
//
// `SyncCursor` is written once for both the store's cursor column and the "delta" event
// (an object tagged by "backend", written first) and read back from either shape the
// store may hold: that object with "backend" anywhere among its keys, or an array with the
// case name first and the fields after it in declaration order. Reading fails with the
// JSON reader's text (no position unless the text itself did not parse); no partial
// cursor is produced. Plain values: copied freely, no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::core {

namespace sync_cursor {
struct Gmail {
  static constexpr std::string_view kTag = "gmail";
  std::uint64_t history_id = 0;
  // Present while a paged full listing is unfinished: where it continues. Left out of the
  // JSON when absent.
  std::optional<std::string> backfill_page_token;

  bool operator==(const Gmail&) const = default;
};
struct Graph {
  static constexpr std::string_view kTag = "graph";
  std::string delta_link;             // empty in a fresh cursor
  std::optional<std::string> folder;  // null when absent
  bool mid_round = false;             // left out of the JSON when false

  bool operator==(const Graph&) const = default;
};
struct Imap {
  static constexpr std::string_view kTag = "imap";
  std::string mailbox;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::optional<std::uint64_t> highest_mod_seq;    // RFC 7162; null when absent
  std::optional<std::uint32_t> backfill_next_seq;  // null when absent

  bool operator==(const Imap&) const = default;
};
}  // namespace sync_cursor

using SyncCursor = std::variant<sync_cursor::Gmail, sync_cursor::Graph, sync_cursor::Imap>;

// Whether the scope has more to fetch before its pass is complete: a Gmail page token, a
// Graph round with further pages, an unfinished IMAP backfill.
bool is_mid_way(const SyncCursor& c);

void write_json(json::Writer& w, const SyncCursor& c);
// Compact text. (Named here: lookup from model.h's generic to_json cannot see the cases.)
std::string to_json(const SyncCursor& c);
Result<SyncCursor, json::Error> read_sync_cursor(const json::Value& v);
// The store's cursor column.
Result<SyncCursor, json::Error> parse_sync_cursor(std::string_view text);

// For refusal texts, e.g. `Imap { mailbox: "INBOX", uid_validity: 1, uid_next: 2,
// highest_mod_seq: None, backfill_next_seq: Some(7) }`. Nothing parses it.
std::string diagnostic(const SyncCursor& c);

// One unit of a sync cycle and, at the same time, one node of the folder tree.
struct SyncScope {
  std::string scope_key;  // mailbox name, label or folder key; the cursor's key too
  FolderRole role;
  std::string display_name;
  std::optional<std::string> parent;  // scope_key of the parent node; none at top level
  bool selectable = false;            // only selectable scopes are synchronised
  std::optional<std::int64_t> sort_order;

  bool operator==(const SyncScope&) const = default;
};

// Rows a provider keeps in the store about the messages of one scope (the IMAP backend's
// UID index of a mailbox), handed over with a batch to be written in the transaction that
// stores the batch and its cursor: an index that names messages the store lacks, or lacks
// messages the cursor has passed, would send a restarted provider the wrong way. `through`
// is the provider's own mark of what the rows cover, handed back to it once they are
// committed (MailProvider::index_rows_stored).
struct SyncIndexRows {
  std::string mailbox;
  std::uint32_t uid_validity = 0;
  std::vector<std::pair<std::uint32_t, json::Value>> upserts;
  std::vector<std::uint32_t> removals;
  std::uint64_t through = 0;

  bool operator==(const SyncIndexRows&) const = default;
};

// The read and starred state of one message as a pass listed it.
struct ListedMessageState {
  MessageId message_id;
  ThreadId thread_id;
  bool is_read = false;
  bool is_starred = false;

  bool operator==(const ListedMessageState&) const = default;
};

// What one pass over one scope returns. Never serialised.
struct SyncBatch {
  SyncCursor cursor;
  std::vector<ThreadHeader> added;
  // Where a thread is in both lists, this entry counts.
  std::vector<ThreadHeader> updated;
  std::vector<ThreadId> removed;
  // Messages deleted on the server (e.g. reported by a Gmail history window) whose threads
  // may live on; they leave the store with the batch. Carried along unchanged.
  std::vector<MessageId> removed_messages;
  // Every listed message's body came with the listing and is held by the provider, so
  // fetching them before the headers are stored costs no round trip to the server.
  bool bodies_at_hand = false;
  // Set: the provider's rows to store with this batch, which it no longer writes itself.
  std::optional<SyncIndexRows> index_rows = std::nullopt;
  // Threads whose every message comes with the batch (the account's fetch of each whole
  // thread), so that the store keeps exactly those. Providers leave it empty.
  std::vector<ThreadId> whole_threads = {};
  // Threads whose headers carry every folder that holds their messages now (read with the
  // whole thread): their labels replace the stored ones instead of joining them.
  std::vector<ThreadId> whole_labels = {};
  // The states of messages as the pass listed them, for the stored ones among them to take
  // in the transaction that stores the cursor: a state change the pass reported is then
  // never left to a fetch that a stop or a failure after the commit would lose.
  std::vector<ListedMessageState> message_states = {};

  bool operator==(const SyncBatch&) const = default;
};

}  // namespace orlin::core
