/*
 * Stores an account's local rules in `local_rule` and, in `local_rule_run`, which rule has run on
 * which message. Rules are read in position order, and their conditions and actions travel as JSON
 * text in two columns. An upsert writes one row and then answers from the same listing that
 * readers use, while a reorder rewrites the positions as 0, 1, 2 and so on. Run rows carry no
 * account in the queries here, so ownership is settled through the rule they name.
 */
#include "store/local_rules.h"

#include <algorithm>

#include "core/log.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

// Also the answer for a rule that exists under another account, since the callers look up id and
// account together.
StoreError no_such_rule(std::int64_t id, std::string_view account_id) {
  return StoreError::not_found("local rule " + std::to_string(id) + " does not exist for " +
                               std::string(account_id));
}

}  // namespace

// Equal positions fall back to id order, so the result is stable. One row whose conditions or
// actions do not parse fails the whole listing as Corrupt, naming the rule and the column at
// fault; an account without rules gives an empty vector.
Result<std::vector<core::LocalRule>, StoreError> list_local_rules_on(Connection& conn,
                                                                     std::string_view account_id) {
  Statement st = TRY(sql::prepare(conn,
                                  "SELECT id, name, enabled, position, conditions_json, "
                                  "actions_json FROM local_rule WHERE account_id = ?1 ORDER BY "
                                  "position ASC, id ASC"));
  TRY(sql::bind_all(st, account_id));
  std::vector<core::LocalRule> out;
  while (TRY(sql::step(st))) {
    core::LocalRule r;
    const std::int64_t id = TRY(sql::int64_col(st, 0));
    r.id = id;
    r.name = TRY(sql::text_col(st, 1));
    r.enabled = TRY(sql::int64_col(st, 2)) != 0;
    r.position = TRY(sql::int64_col(st, 3));
    auto conditions =
        core::read_json_text(TRY(sql::text_col(st, 4)), core::read_local_rule_conditions);
    if (!conditions) {
      return fail(StoreError::corrupt("local_rule " + std::to_string(id) +
                                      " conditions: " + conditions.error().text()));
    }
    auto actions = core::read_json_text(TRY(sql::text_col(st, 5)), core::read_local_rule_actions);
    if (!actions) {
      return fail(StoreError::corrupt("local_rule " + std::to_string(id) +
                                      " actions: " + actions.error().text()));
    }
    r.conditions = std::move(*conditions);
    r.actions = std::move(*actions);
    out.push_back(std::move(r));
  }
  return out;
}

// The presence of `rule.id` chooses between update and insert. The caller's `position` is ignored
// either way: an update keeps the stored one, and moving a rule is left to reorder_local_rules_on.
Result<core::LocalRule, StoreError> upsert_local_rule_on(Connection& conn,
                                                         std::string_view account_id,
                                                         const core::LocalRule& rule) {
  const std::string conditions = core::to_json(rule.conditions);
  const std::string actions = core::to_json(rule.actions);
  // Becomes the result if reading back fails: the caller's fields, with id and position taken from
  // the database.
  core::LocalRule written = rule;
  if (rule.id) {
    Statement st = TRY(sql::prepare(
        conn,
        "UPDATE local_rule SET name = ?3, enabled = ?4, conditions_json = ?5, actions_json = ?6 "
        "WHERE id = ?1 AND account_id = ?2 RETURNING position"));
    TRY(sql::bind_all(st, *rule.id, account_id, rule.name, rule.enabled, conditions, actions));
    if (!TRY(sql::step(st))) return fail(no_such_rule(*rule.id, account_id));
    written.position = st.column_int64(0);
    // RETURNING hands back its row before the statement is finished; stepping to the end completes
    // it, which outside a transaction is what commits the write.
    TRY(sql::step_to_end(st));
  } else {
    // A new rule goes last: positions 0, 1, 4 give 5. With no rules yet MAX is NULL, so COALESCE
    // gives 0.
    Statement st = TRY(sql::prepare(
        conn,
        "INSERT INTO local_rule(account_id, name, enabled, position, conditions_json, "
        "actions_json) VALUES (?1, ?2, ?3, COALESCE((SELECT MAX(position) + 1 FROM local_rule "
        "WHERE account_id = ?1), 0), ?4, ?5) RETURNING id, position"));
    TRY(sql::bind_all(st, account_id, rule.name, rule.enabled, conditions, actions));
    TRY(sql::step(st));
    written.id = st.column_int64(0);
    written.position = st.column_int64(1);
    TRY(sql::step_to_end(st));
  }
  // The write has committed: from here on it is reported as stored.
  auto listed = list_local_rules_on(conn, account_id);
  // The listing can fail because of a different, damaged rule. Returning an error here would make
  // a stored rule look unsaved, and repeating an insert would add a second one.
  if (!listed) {
    log_line(LogComponent::Store,
             "local rule " + std::to_string(*written.id) + " of " + std::string(account_id) +
                 " stored; reading it back failed: " + listed.error().display());
    return written;
  }
  for (auto& r : *listed) {
    if (r.id == written.id) return std::move(r);
  }
  return fail(
      StoreError::corrupt("local rule " + std::to_string(*written.id) + " vanished after write"));
}

// True if a rule was deleted, false if the account has none with this id. The runs must go first,
// because their subquery finds the owner through the rule row.
Result<bool, StoreError> delete_local_rule_on(Connection& conn, std::string_view account_id,
                                              std::int64_t rule_id) {
  return sql::in_transaction(conn, [&]() -> Result<bool, StoreError> {
    TRY(sql::run(conn,
                 "DELETE FROM local_rule_run WHERE rule_id IN (SELECT id FROM local_rule WHERE id "
                 "= ?1 AND account_id = ?2)",
                 rule_id, account_id));
    TRY(sql::run(conn, "DELETE FROM local_rule WHERE id = ?1 AND account_id = ?2", rule_id,
                 account_id));
    // Counts the latest DELETE only, so removed run rows do not affect the answer.
    return conn.changes() > 0;
  });
}

// `rule_ids` is the complete new order: {7, 3, 5} gives rule 7 position 0, rule 3 position 1 and
// rule 5 position 2.
Result<void, StoreError> reorder_local_rules_on(Connection& conn, std::string_view account_id,
                                                const std::vector<std::int64_t>& rule_ids) {
  return sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    std::vector<std::int64_t> stored;
    {
      Statement st = TRY(sql::prepare(conn, "SELECT id FROM local_rule WHERE account_id = ?1"));
      TRY(sql::bind_all(st, account_id));
      while (TRY(sql::step(st))) stored.push_back(TRY(sql::int64_col(st, 0)));
    }
    std::vector<std::int64_t> given = rule_ids;
    // Sorted copies compare as multisets, so a missing, foreign or repeated id is refused before
    // anything is written: {3, 3, 7} does not match stored {3, 5, 7}. `rule_ids` itself keeps the
    // requested order for the updates and the message.
    std::sort(stored.begin(), stored.end());
    std::sort(given.begin(), given.end());
    if (stored != given) {
      std::string list = "[";
      for (std::size_t i = 0; i < rule_ids.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(rule_ids[i]);
      }
      list += "]";
      return fail(StoreError::conflict(
          "reorder for " + std::string(account_id) + " must name exactly the account's " +
          std::to_string(stored.size()) + " local rule(s); got " + list));
    }
    Statement st = TRY(sql::prepare(
        conn, "UPDATE local_rule SET position = ?3 WHERE id = ?1 AND account_id = ?2"));
    for (std::size_t n = 0; n < rule_ids.size(); ++n) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      if (auto r = st.reset(); !r) return fail(sql::err(r.error()));
      TRY(sql::bind_all(st, rule_ids[n], account_id, static_cast<std::int64_t>(n)));
      TRY(sql::step_to_end(st));
    }
    return {};
  });
}

// The join limits the runs to the account's own rules and leaves out runs whose rule no longer
// exists. The pairs come in no promised order.
Result<std::vector<std::pair<std::int64_t, core::MessageId>>, StoreError> list_local_rule_runs_on(
    Connection& conn, std::string_view account_id) {
  Statement st = TRY(sql::prepare(conn,
                                  "SELECT r.rule_id, r.message_id FROM local_rule_run r JOIN "
                                  "local_rule l ON l.id = r.rule_id WHERE l.account_id = ?1"));
  TRY(sql::bind_all(st, account_id));
  std::vector<std::pair<std::int64_t, core::MessageId>> out;
  while (TRY(sql::step(st))) {
    out.emplace_back(TRY(sql::int64_col(st, 0)), core::MessageId{TRY(sql::text_col(st, 1))});
  }
  return out;
}

Result<void, StoreError> record_local_rule_run_on(Connection& conn, std::string_view account_id,
                                                  std::int64_t rule_id,
                                                  const core::MessageId& message_id) {
  {
    Statement st =
        TRY(sql::prepare(conn, "SELECT id FROM local_rule WHERE id = ?1 AND account_id = ?2"));
    TRY(sql::bind_all(st, rule_id, account_id));
    if (!TRY(sql::step(st))) return fail(no_such_rule(rule_id, account_id));
  }
  // With OR IGNORE, a row that collides with a uniqueness constraint is skipped and still counts
  // as success, leaving the existing row and its `applied_at` as they were.
  return sql::run(conn,
                  "INSERT OR IGNORE INTO local_rule_run(rule_id, message_id, applied_at) VALUES "
                  "(?1, ?2, ?3)",
                  rule_id, message_id, sql::now_rfc3339());
}

}  // namespace orlin::store
