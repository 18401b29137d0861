/*
 * Stores folder lists and discovery outcomes, and relabels stored mail when a folder's custom key
 * changes. A replacement first compares the incoming list with the stored rows, then swaps the
 * rows, then moves mail for each accepted key change. The helpers it calls open no transaction of
 * their own: they rely on the caller's and hand failures up, so that a late error undoes the
 * earlier steps. Seeding opens and ends its own transaction, and a discovery outcome is a single
 * upsert.
 */
#include "store/folder_tree.h"

#include <unordered_map>

#include "core/log.h"
#include "store/counts.h"
#include "store/mail_rebuild.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

// Needs an open transaction: if a later row is refused, for instance for a repeated scope key, the
// rows already inserted stay until the caller rolls back.
Result<void, StoreError> insert_folders(Connection& conn, std::string_view account_id,
                                        const std::vector<FolderRecord>& folders) {
  Statement st = TRY(
      sql::prepare(conn,
                   "INSERT INTO account_folder (account_id, scope_key, parent, role, display_name, "
                   "selectable, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const auto& f : folders) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round starts with a reset.
    if (auto r = st.reset(); !r) return fail(sql::err(r.error()));
    TRY(sql::bind_all(st, account_id, f.scope_key, f.parent, folder_role_key(f.role),
                      f.display_name, f.selectable, f.sort_order));
    TRY(sql::step_to_end(st));
  }
  return {};
}

// Replaces every custom label `from` by `to`, keeping the first of equal labels in place.
std::vector<core::FolderRole> rekeyed(const std::vector<core::FolderRole>& labels,
                                      const core::FolderRole& from, const core::FolderRole& to) {
  std::vector<core::FolderRole> out;
  for (const auto& l : labels) {
    // With K1 to K2, the labels [inbox, K1, K2] become [inbox, K2]: K1 turns into K2 in its place,
    // and the later K2 is dropped as a repeat.
    const core::FolderRole& next = l == from ? to : l;
    if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(next);
  }
  return out;
}

// Moves the account's threads and messages from one custom key to another; returns the
// number of threads selected.
Result<std::uint64_t, StoreError> rekey_custom_role_tx(Connection& conn,
                                                       std::string_view account_id,
                                                       const std::string& old_key,
                                                       const std::string& new_key) {
  const auto from = core::FolderRole::custom(old_key);
  const auto to = core::FolderRole::custom(new_key);
  struct Row {
    std::string id, labels_json, primary_folder;
  };
  // The rows are collected first because the loop below updates the very columns this query
  // filters on; changing them while stepping could disturb the selection.
  std::vector<Row> threads;
  {
    // System roles are plain JSON strings and custom ones are objects such as {"custom":"K1"}. The
    // type test keeps json_extract away from a bare word like inbox, which it would reject as
    // malformed JSON.
    Statement st = TRY(sql::prepare(
        conn,
        "SELECT t.thread_id, t.labels_json, t.primary_folder FROM thread t WHERE t.account_id = "
        "?1 AND (t.primary_folder = ?2 OR EXISTS(SELECT 1 FROM json_each(t.labels_json) j WHERE "
        "j.type = 'object' AND json_extract(j.value, '$.custom') = ?2))"));
    TRY(sql::bind_all(st, account_id, old_key));
    while (TRY(sql::step(st))) {
      threads.push_back(
          Row{TRY(sql::text_col(st, 0)), TRY(sql::text_col(st, 1)), TRY(sql::text_col(st, 2))});
    }
  }
  for (const auto& t : threads) {
    // Must come before the UPDATE: the count transition needs the thread's state from before the
    // change as well as after it.
    auto prior = TRY(prior_count_facet(conn, t.id));
    auto labels = parse_labels(t.labels_json);
    if (!labels) return fail(serde_err(labels.error()));
    const std::string primary = t.primary_folder == old_key ? new_key : t.primary_folder;
    TRY(sql::run(conn,
                 "UPDATE thread SET labels_json = ?2, primary_folder = ?3 WHERE thread_id = ?1",
                 t.id, core::to_json(rekeyed(*labels, from, to)), primary));
    if (auto next = TRY(sync_membership_tx(conn, t.id))) {
      TRY(apply_count_transition(conn, prior, *next));
    }
  }
  // Messages are selected by their own labels, so one that carries the key is moved even if its
  // thread was not selected above. Counts are adjusted per thread only.
  std::vector<std::pair<std::string, std::string>> messages;
  {
    Statement st = TRY(sql::prepare(
        conn,
        "SELECT m.message_id, m.labels_json FROM message m WHERE m.account_id = ?1 AND "
        "EXISTS(SELECT 1 FROM json_each(m.labels_json) j WHERE j.type = 'object' AND "
        "json_extract(j.value, '$.custom') = ?2)"));
    TRY(sql::bind_all(st, account_id, old_key));
    while (TRY(sql::step(st))) {
      messages.emplace_back(TRY(sql::text_col(st, 0)), TRY(sql::text_col(st, 1)));
    }
  }
  for (const auto& [id, labels_json] : messages) {
    auto labels = parse_labels(labels_json);
    if (!labels) return fail(serde_err(labels.error()));
    TRY(sql::run(conn, "UPDATE message SET labels_json = ?2 WHERE message_id = ?1", id,
                 core::to_json(rekeyed(*labels, from, to))));
  }
  return threads.size();
}

}  // namespace

Result<void, StoreError> replace_account_folders_on(Connection& conn, std::string_view account_id,
                                                    const std::vector<FolderRecord>& folders) {
  std::size_t changes = 0;
  std::uint64_t moved = 0;
  TRY(sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    std::unordered_map<std::string, std::string> stored_key_of_scope;
    std::unordered_map<std::string, int> stored_key_count;
    {
      Statement st = TRY(
          sql::prepare(conn, "SELECT scope_key, role FROM account_folder WHERE account_id = ?1"));
      TRY(sql::bind_all(st, account_id));
      while (TRY(sql::step(st))) {
        std::string scope = TRY(sql::text_col(st, 0));
        std::string key = TRY(sql::text_col(st, 1));
        // The count is taken before the next statement moves the key away.
        ++stored_key_count[key];
        stored_key_of_scope[std::move(scope)] = std::move(key);
      }
    }
    std::unordered_map<std::string, int> new_key_count;
    for (const auto& f : folders) ++new_key_count[folder_role_key(f.role)];

    std::vector<std::pair<std::string, std::string>> key_changes;
    for (const auto& f : folders) {
      if (!f.role.is_custom()) continue;
      auto stored = stored_key_of_scope.find(f.scope_key);
      if (stored == stored_key_of_scope.end()) continue;
      const std::string& old_key = stored->second;
      const std::string new_key = folder_role_key(f.role);
      // A stored key that reads as a system role, such as inbox, is not followed, since mail under
      // it belongs to that role.
      if (old_key == new_key || !role_from_folder_key(old_key).is_custom()) continue;
      // Ambiguous keys on either side (shared, swapped or reused) move nothing.
      if (stored_key_count[old_key] != 1 || new_key_count[new_key] != 1) continue;
      // In a swap (s from K1 to K2, t from K2 to K1) each old key is still in the new list, so
      // neither moves. This also keeps accepted changes independent: no new key is another
      // change's old key, so their order does not matter.
      if (new_key_count.contains(old_key) || stored_key_count.contains(new_key)) continue;
      key_changes.emplace_back(old_key, new_key);
    }

    TRY(sql::run(conn, "DELETE FROM account_folder WHERE account_id = ?1", account_id));
    TRY(insert_folders(conn, account_id, folders));
    for (const auto& [old_key, new_key] : key_changes) {
      // A thread that holds two changed keys is selected once for each, so the sum can exceed the
      // number of distinct threads.
      moved += TRY(rekey_custom_role_tx(conn, account_id, old_key, new_key));
    }
    changes = key_changes.size();
    return {};
  }));
  // Reached only after the transaction succeeded, so a replacement that was rolled back is not
  // logged.
  if (changes > 0) {
    log_line(LogComponent::Store, std::string(account_id) + ": " + std::to_string(changes) +
                                      " folder key(s) changed with the tree; " +
                                      std::to_string(moved) +
                                      " stored thread(s) moved to the new keys");
  }
  return {};
}

Result<bool, StoreError> seed_account_folders_if_absent_on(
    Connection& conn, std::string_view account_id, const std::vector<FolderRecord>& folders) {
  // IMMEDIATE takes the write lock before the count is read, so no other connection can add a tree
  // between the check and the insert. The caller must not have a transaction open, as SQLite does
  // not nest BEGIN.
  TRY(sql::exec(conn, "BEGIN IMMEDIATE"));
  // Inside the lambda a failing TRY returns to this function rather than out of it, so the
  // rollback below is still reached.
  auto written = [&]() -> Result<bool, StoreError> {
    Statement st =
        TRY(sql::prepare(conn, "SELECT COUNT(*) FROM account_folder WHERE account_id = ?1"));
    TRY(sql::bind_all(st, account_id));
    TRY(sql::step(st));
    if (st.column_int64(0) >= 1 || folders.empty()) return false;
    TRY(insert_folders(conn, account_id, folders));
    TRY(sql::exec(conn, "COMMIT"));
    return true;
  }();
  // Nothing to write, or a failure: the transaction ends without a change.
  rollback_if_open(conn);
  return written;
}

Result<void, StoreError> record_folder_discovery_on(Connection& conn, std::string_view account_id,
                                                    const FolderDiscoveryOutcome& outcome) {
  if (const auto* ok = std::get_if<FolderDiscoveryOutcome::Discovered>(&outcome.outcome)) {
    return sql::run(conn,
                    "INSERT INTO account_folder_meta(account_id, discovered_at_ms, system_count, "
                    "label_count, attempted_at_ms, last_error_class) VALUES (?1, ?2, ?3, ?4, ?2, "
                    "NULL) ON CONFLICT(account_id) DO UPDATE SET discovered_at_ms = "
                    "excluded.discovered_at_ms, system_count = excluded.system_count, label_count "
                    "= excluded.label_count, attempted_at_ms = excluded.attempted_at_ms, "
                    "last_error_class = NULL",
                    account_id, ok->discovered_at_ms, ok->system_count, ok->label_count);
  }
  const auto& failed = std::get<FolderDiscoveryOutcome::Failed>(outcome.outcome);
  // The NULL and zeros apply only to an account without a row; on a conflict the success time and
  // both counts stay as they are.
  return sql::run(conn,
                  "INSERT INTO account_folder_meta(account_id, discovered_at_ms, system_count, "
                  "label_count, attempted_at_ms, last_error_class) VALUES (?1, NULL, 0, 0, ?2, "
                  "?3) ON CONFLICT(account_id) DO UPDATE SET attempted_at_ms = "
                  "excluded.attempted_at_ms, last_error_class = excluded.last_error_class",
                  account_id, failed.attempted_at_ms, failed.error_class);
}

}  // namespace orlin::store
