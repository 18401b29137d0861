#pragma once
// Sync cursors and the engine's own small key-value rows beside them.
//
// `engine_sync_cursor` holds, per account, one resume point per mailbox or sync scope (a
// `SyncCursor` as JSON) under the mailbox's key, and under reserved internal keys the
// store's bookkeeping: IMAP index shards ("__imap_index/<mailbox>/<n>"), resync reconcile
// sets ("__d011_resync_seen/<mailbox>"), the heal marker ("__heal_empty_imap_cursor_v1"),
// the Graph identifier marker ("__graph_ids_migrated") and, store-wide under account "",
// the attachment-flag repair's marker ("__attachment_flags_repaired_v1"). Internal keys are
// never listed as mailboxes and never move the time of the last mail sync. There is no escaping: a
// mailbox whose own name has one of these forms counts as internal.
//
// `provider_sync_cursor` holds one opaque resume cursor per (account, "calendar" or
// "contacts") for the calendar and contacts readers.
//
// Every write stamps `updated_at_ms` with the current time. The `_on` functions run on the
// given connection inside whatever transaction the caller has open; the others are
// single statements in autocommit, except `resync_seen_extend_on` (one transaction).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/cursor.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

inline constexpr std::string_view kHealMarkerKey = "__heal_empty_imap_cursor_v1";
inline constexpr std::string_view kGraphIdsMigratedKey = "__graph_ids_migrated";
// Store-wide (account ""): the attachment-flag repair has run on this file.
inline constexpr std::string_view kAttachmentFlagsRepairedKey = "__attachment_flags_repaired_v1";
inline constexpr std::string_view kResyncSeenPrefix = "__d011_resync_seen/";
inline constexpr std::string_view kImapIndexPrefix = "__imap_index/";

bool is_internal_cursor_key(std::string_view key);

// The cursor upsert: writes `cursor_json` under (account, key), replacing a row in place.
Result<void, StoreError> upsert_cursor_row(Connection& conn, std::string_view account_id,
                                           std::string_view key, std::string_view cursor_json);

// Stores a SyncCursor under any key (no check that the key is a mailbox key).
Result<void, StoreError> persist_cursor_on(Connection& conn, std::string_view account_id,
                                           std::string_view mailbox,
                                           const core::SyncCursor& cursor);
// None without a row; Corrupt "cursor_json: ..." when the text is no SyncCursor.
Result<std::optional<core::SyncCursor>, StoreError> load_cursor_on(Connection& conn,
                                                                   std::string_view account_id,
                                                                   std::string_view mailbox);
// The account's mailbox keys (internal keys left out), ascending by bytes.
Result<std::vector<std::string>, StoreError> list_cursor_mailboxes_on(Connection& conn,
                                                                      std::string_view account_id);
// The newest write time of the account's mailbox cursors; none without one.
Result<std::optional<std::int64_t>, StoreError> last_mail_sync_at_ms_on(
    Connection& conn, std::string_view account_id);

// ---- resync reconcile sets ----

// Writes the set of `mailbox` with the entries in the given order.
Result<void, StoreError> write_resync_seen(Connection& conn, std::string_view account_id,
                                           std::string_view mailbox,
                                           const std::vector<std::string>& entries);
// The stored entries; Corrupt "<key>: unparseable re-seen set: ..." otherwise.
Result<std::vector<std::string>, StoreError> parse_resync_seen(std::string_view key,
                                                               std::string_view text);
// Arms (creates or empties) the set of `mailbox`.
Result<void, StoreError> resync_seen_arm_on(Connection& conn, std::string_view account_id,
                                            std::string_view mailbox);
// Adds entries to the armed set, which is stored again without repeats in ascending byte
// order. NotFound "no resync reconcile armed for <account>/<mailbox>" when none is armed.
Result<void, StoreError> resync_seen_extend_on(Connection& conn, std::string_view account_id,
                                               std::string_view mailbox,
                                               const std::vector<std::string>& entries);
// Every armed set of the account, ascending by key; the first unreadable one fails all.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>, StoreError>
resync_seen_load_on(Connection& conn, std::string_view account_id);
Result<void, StoreError> resync_seen_clear_on(Connection& conn, std::string_view account_id,
                                              std::string_view mailbox);

// ---- provider cursors ----

// Failures here are Sqlite with SQLite's text (no corrupt classification).
Result<std::optional<std::string>, StoreError> get_provider_cursor_on(Connection& conn,
                                                                      std::string_view account_id,
                                                                      std::string_view capability);
// A capability other than "calendar" or "contacts" fails on the table's CHECK constraint.
Result<void, StoreError> set_provider_cursor_on(Connection& conn, std::string_view account_id,
                                                std::string_view capability,
                                                std::string_view cursor);
Result<void, StoreError> clear_provider_cursor_on(Connection& conn, std::string_view account_id,
                                                  std::string_view capability);

}  // namespace orlin::store
