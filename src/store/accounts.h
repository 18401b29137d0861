#pragma once
// The store's list of mail accounts and the operations that touch every row of one
// account at once: registering, listing, removing an account with all of its data, moving
// all of an account's rows to another registered identifier (re-keying), and the one-time
// renaming of stored Microsoft Graph identifiers.
//
// Re-keying finds the tables to rewrite in the database itself (every table with an
// `account_id` column), so a table a later schema adds is covered without a change here.
// Those names come from a file the host application can also write; every name is quoted
// as an SQL identifier (inner double quotes doubled), so no name read from the file can
// change what a statement does.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// An SQL identifier in double quotes with every inner double quote doubled.
std::string quote_identifier(std::string_view name);

// Inserts the account, or updates its email and display name (the creation time stays).
Result<void, StoreError> upsert_account_on(Connection& conn, const AccountRecord& account);
// Every account, by creation time, then identifier.
Result<std::vector<AccountRecord>, StoreError> list_accounts_on(Connection& conn);
// Deletes every row of the account in one transaction, then compacts the file and truncates
// the log; an incomplete compaction is reported on standard error, never as a failure.
Result<void, StoreError> remove_account_on(Connection& conn, std::string_view account_id);
// Moves every row of `from` to the registered account `to`; where `to` already has a row
// with the same key, the target's row wins and the source's is dropped. Returns the
// number of rows moved. Conflict when the identifiers are empty or equal, NotFound when
// `to` is not registered; both leave the store untouched.
//
// With `ids`, before the move every identifier of the source that `ids` derives from a
// stored header value (or one of its texts) is renamed to the target's derivation of the
// same text, everywhere it is a key: messages (sibling copies keep their suffix), threads
// with their full-text row, membership and references, the host's embeddings, rule runs,
// the send journal, send copies, resend jobs and the target's stored sync state. Where the
// target already stores that message or thread (its own sync got there first), the
// target's copy stays and takes over the moved copy's embeddings, rule runs and messages;
// the moved copy goes. `ids->renamed` receives every renaming.
Result<std::uint64_t, StoreError> rekey_account_on(Connection& conn, std::string_view from,
                                                   std::string_view to,
                                                   IdRederivation* ids = nullptr);

// `text` with every maximal run of ASCII letters and digits that is a key of `renamed`
// replaced by its value; everything else byte for byte.
std::string rewrite_renamed_ids(std::string_view text,
                                const std::map<std::string, std::string>& renamed);

// The account's message identifiers with the Graph prefix (any letter case), ascending.
Result<std::vector<core::MessageId>, StoreError> list_graph_message_ids_on(
    Connection& conn, std::string_view account_id);
Result<bool, StoreError> graph_ids_migrated_on(Connection& conn, std::string_view account_id);
// Renames each old identifier (as message and as thread) unless the new one is taken, and
// writes the account's marker, all in one transaction, with foreign-key enforcement off
// around it (renamed parents would otherwise be refused).
Result<void, StoreError> migrate_graph_ids_on(Connection& conn, std::string_view account_id,
                                              const std::map<std::string, std::string>& old_to_new);

}  // namespace orlin::store
