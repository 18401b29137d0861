#pragma once
// Local rules of an account (`local_rule`) and the ledger of their applications
// (`local_rule_run`): a rule acts on a message at most once.
//
// Rules are listed in (position, id) order. A new rule goes after the account's highest
// position; positions are renumbered only by a reorder. Identifiers are never reused.
//
// A rule write commits by itself. The rule is then read back with the account's list; when
// that read fails (say another rule of the account is unreadable), the committed rule is
// still reported as stored, as written, and the failed read-back goes to standard error.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/rules/local_rule.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

Result<std::vector<core::LocalRule>, StoreError> list_local_rules_on(Connection& conn,
                                                                     std::string_view account_id);
// Inserts a rule without id, or updates name, flag, conditions and actions of the
// account's rule with that id (its position stays). NotFound "local rule <id> does not
// exist for <account>" for an id the account does not own.
Result<core::LocalRule, StoreError> upsert_local_rule_on(Connection& conn,
                                                         std::string_view account_id,
                                                         const core::LocalRule& rule);
Result<bool, StoreError> delete_local_rule_on(Connection& conn, std::string_view account_id,
                                              std::int64_t rule_id);
// Positions 0, 1, 2, ... in the given order; the list must name exactly the account's
// rules (Conflict otherwise, nothing changed).
Result<void, StoreError> reorder_local_rules_on(Connection& conn, std::string_view account_id,
                                                const std::vector<std::int64_t>& rule_ids);
Result<std::vector<std::pair<std::int64_t, core::MessageId>>, StoreError> list_local_rule_runs_on(
    Connection& conn, std::string_view account_id);
// Records (rule, message) once; a repeat keeps the first time and succeeds.
Result<void, StoreError> record_local_rule_run_on(Connection& conn, std::string_view account_id,
                                                  std::int64_t rule_id,
                                                  const core::MessageId& message_id);

}  // namespace orlin::store
