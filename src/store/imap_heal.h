#pragma once
// Healing IMAP cursors that point past mail the store never kept.
//
// An IMAP cursor that records a finished sync of a mailbox that has had mail (UIDNEXT at
// least 2, no backfill under way) while the store holds no mail for that mailbox makes the
// mailbox look synced for ever. Once per account (a marker row records that it ran) such a
// cursor is dropped together with the mailbox's index shards, so that the mailbox runs its
// initial sync again. One transaction covers every account: on failure nothing of the run
// persists and the next start-up runs it again.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// The roles under which the mail of a mailbox known by these names may be stored, or none
// when no name is "inbox" (ASCII case ignored) or a folder of the account's tree.
std::optional<std::vector<core::FolderRole>> empty_imap_heal_roles(
    const std::vector<std::string>& names,
    const std::vector<std::pair<std::string, core::FolderRole>>& folders);

// Records the heal as done for an account about to be registered that has no row yet, nor
// any cursor: every cursor it gets is written by this build, which never leaves one past
// mail it did not store, so an emptied folder of it (Trash, Drafts) is never taken for one.
// Changes nothing for an account already known. Runs inside the caller's transaction.
Result<void, StoreError> mark_new_account_healed_on(Connection& conn, std::string_view account_id);

// The (account, mailbox key) of every dropped cursor, accounts and then keys ascending.
Result<std::vector<std::pair<std::string, std::string>>, StoreError> heal_empty_imap_cursors_on(
    Connection& conn);

}  // namespace orlin::store
