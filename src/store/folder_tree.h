#pragma once
// Each account's folder tree as the last discovery found it (`account_folder`, which the
// host reads to draw its navigation tree) and the outcome of the latest discovery attempt
// (`account_folder_meta`).
//
// Replacing a tree is one transaction, so a reader sees the old tree or the new one, never
// an empty one in between. When a custom folder keeps its scope key but its folder key
// changes (K1 to K2, each unambiguous on its side), the stored threads and messages
// labelled K1 are moved to K2 in the same transaction, with their memberships and counts.

#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

Result<void, StoreError> replace_account_folders_on(Connection& conn, std::string_view account_id,
                                                    const std::vector<FolderRecord>& folders);
// Writes the tree only when the account has none yet and the list is not empty.
Result<bool, StoreError> seed_account_folders_if_absent_on(
    Connection& conn, std::string_view account_id, const std::vector<FolderRecord>& folders);
// A success sets the counts and clears the error class; a failure keeps the last success.
Result<void, StoreError> record_folder_discovery_on(Connection& conn, std::string_view account_id,
                                                    const FolderDiscoveryOutcome& outcome);

}  // namespace orlin::store
