#include "store/accounts.h"

#include "core/log.h"
#include "store/cursors.h"
#include "store/mail_rebuild.h"
#include "store/messages.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

// Removal order of the account's rows; the full-text rows and the rule ledger are handled
// on their own.
constexpr std::string_view kRemovalTables[] = {
    "thread_label",
    "account_folder_meta",
    "thread",
    "engine_account",
    "engine_sync_cursor",
    "thread_counts",
    "account_folder",
    "account_settings",
    "message_embedding",
    "message",
    "send_submission",
    "contact",
    "contact_email",
    "calendar_events",
    "calendar_accounts",
    "provider_sync_cursor",
};

Result<bool, StoreError> row_exists(Connection& conn, std::string_view text, std::string_view id) {
  Statement st = TRY(sql::prepare(conn, text));
  TRY(sql::bind_all(st, id));
  return sql::step(st);
}

Result<void, StoreError> rename_one_id(Connection& conn, const std::string& old_id,
                                       const std::string& new_id) {
  if (TRY(row_exists(conn, "SELECT 1 FROM message WHERE message_id = ?1", old_id)) &&
      !TRY(row_exists(conn, "SELECT 1 FROM message WHERE message_id = ?1", new_id))) {
    TRY(sql::run(conn, "UPDATE message_embedding SET message_id = ?2 WHERE message_id = ?1", old_id,
                 new_id));
    TRY(sql::run(conn, "UPDATE message SET message_id = ?2 WHERE message_id = ?1", old_id, new_id));
  }
  if (TRY(row_exists(conn, "SELECT 1 FROM thread WHERE thread_id = ?1", old_id)) &&
      !TRY(row_exists(conn, "SELECT 1 FROM thread WHERE thread_id = ?1", new_id))) {
    for (std::string_view text : {
             "UPDATE message SET thread_id = ?2 WHERE thread_id = ?1",
             "UPDATE thread_reference SET thread_id = ?2 WHERE thread_id = ?1",
             "UPDATE message_embedding SET thread_id = ?2 WHERE thread_id = ?1",
             "UPDATE thread_label SET thread_id = ?2 WHERE thread_id = ?1",
             "UPDATE thread SET thread_id = ?2 WHERE thread_id = ?1",
         }) {
      TRY(sql::run(conn, text, old_id, new_id));
    }
  }
  return {};
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<void, StoreError> upsert_account_on(Connection& conn, const AccountRecord& a) {
  return sql::run(conn,
                  "INSERT INTO engine_account(account_id, email, display_name, created_at_ms) "
                  "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(account_id) DO UPDATE SET email = "
                  "excluded.email, display_name = excluded.display_name",
                  a.account_id, a.email, a.display_name, a.created_at_ms);
}

Result<std::vector<AccountRecord>, StoreError> list_accounts_on(Connection& conn) {
  Statement st = TRY(sql::prepare(conn,
                                  "SELECT account_id, email, display_name, created_at_ms FROM "
                                  "engine_account ORDER BY created_at_ms ASC, account_id ASC"));
  std::vector<AccountRecord> out;
  while (TRY(sql::step(st))) {
    out.push_back(AccountRecord{TRY(sql::text_col(st, 0)), TRY(sql::text_col(st, 1)),
                                TRY(sql::opt_text_col(st, 2)), TRY(sql::int64_col(st, 3))});
  }
  return out;
}

Result<void, StoreError> remove_account_on(Connection& conn, std::string_view account_id) {
  TRY(sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    TRY(sql::run(conn, "DELETE FROM engine_send_copy WHERE account_id = ?1", account_id));
    TRY(sql::run(conn, "DELETE FROM engine_resend_job WHERE account_id = ?1", account_id));
    // The full-text table is keyed by the thread rowid: its rows go while the thread rows
    // that name them still exist.
    std::vector<std::int64_t> rowids;
    {
      Statement st = TRY(sql::prepare(conn, "SELECT rowid FROM thread WHERE account_id = ?1"));
      TRY(sql::bind_all(st, account_id));
      while (TRY(sql::step(st))) rowids.push_back(st.column_int64(0));
    }
    for (std::int64_t rowid : rowids) {
      TRY(sql::run(conn, "DELETE FROM thread_search WHERE rowid = ?1", rowid));
    }
    for (std::string_view table : kRemovalTables) {
      TRY(sql::run(conn, "DELETE FROM " + std::string(table) + " WHERE account_id = ?1",
                   account_id));
    }
    TRY(sql::run(conn,
                 "DELETE FROM local_rule_run WHERE rule_id IN (SELECT id FROM local_rule WHERE "
                 "account_id = ?1)",
                 account_id));
    TRY(sql::run(conn, "DELETE FROM local_rule WHERE account_id = ?1", account_id));
    return rebuild_counts_tx(conn);
  }));
  if (auto warning = post_removal_maintenance(conn)) {
    log_line(LogComponent::Store, "account " + std::string(account_id) +
                                      " removed; post-removal maintenance incomplete: " + *warning);
  }
  return {};
}

Result<std::uint64_t, StoreError> rekey_account_on(Connection& conn, std::string_view from,
                                                   std::string_view to) {
  if (from.empty() || to.empty() || from == to) {
    return fail(StoreError::conflict("rekey_account needs two distinct non-empty account ids"));
  }
  return sql::in_transaction(conn, [&]() -> Result<std::uint64_t, StoreError> {
    if (!TRY(row_exists(conn, "SELECT 1 FROM engine_account WHERE account_id = ?1", to))) {
      return fail(StoreError::not_found("rekey target account '" + std::string(to) +
                                        "' is not registered"));
    }
    TRY(sql::exec(conn, "PRAGMA defer_foreign_keys = ON"));
    std::vector<std::string> tables;
    {
      Statement st = TRY(sql::prepare(
          conn,
          "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT LIKE "
          "'sqlite_%' AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) c WHERE c.name = "
          "'account_id') ORDER BY m.name"));
      while (TRY(sql::step(st))) tables.push_back(TRY(sql::text_col(st, 0)));
    }
    std::uint64_t moved = 0;
    for (const auto& table : tables) {
      if (table == "engine_account") continue;
      const std::string name = quote_identifier(table);
      // Identifiers of these tables are global: moving their rows cannot collide.
      const bool global_keys = table == "thread" || table == "message" || table == "thread_label" ||
                               table == "message_embedding";
      TRY(sql::run(conn,
                   (global_keys ? "UPDATE " : "UPDATE OR IGNORE ") + name +
                       " SET account_id = ?1 WHERE account_id = ?2",
                   to, from));
      moved += static_cast<std::uint64_t>(conn.changes());
      if (!global_keys) {
        // What could not move collides with a row the target already has: the target wins.
        TRY(sql::run(conn, "DELETE FROM " + name + " WHERE account_id = ?1", from));
      }
    }
    // A resend job names the account inside its stored record of the replaced send too;
    // left behind, the job could never be recorded or failed under the new id.
    TRY(sql::run(conn,
                 "UPDATE engine_resend_job SET job_json = json_set(job_json, "
                 "'$.source.account_id', ?1) WHERE account_id = ?1 AND "
                 "json_extract(job_json, '$.source.account_id') = ?2",
                 to, from));
    TRY(sql::run(conn, "DELETE FROM engine_account WHERE account_id = ?1", from));
    TRY(rebuild_counts_tx(conn));
    return moved;
  });
}

Result<std::vector<core::MessageId>, StoreError> list_graph_message_ids_on(
    Connection& conn, std::string_view account_id) {
  Statement st = TRY(sql::prepare(conn,
                                  "SELECT message_id FROM message WHERE account_id = ?1 AND "
                                  "message_id LIKE 'gph/%' ORDER BY message_id"));
  TRY(sql::bind_all(st, account_id));
  std::vector<core::MessageId> out;
  while (TRY(sql::step(st))) out.push_back(core::MessageId{TRY(sql::text_col(st, 0))});
  return out;
}

Result<bool, StoreError> graph_ids_migrated_on(Connection& conn, std::string_view account_id) {
  return TRY(load_cursor_on(conn, account_id, kGraphIdsMigratedKey)).has_value();
}

Result<void, StoreError> migrate_graph_ids_on(
    Connection& conn, std::string_view account_id,
    const std::map<std::string, std::string>& old_to_new) {
  // SQLite ignores this pragma inside a transaction: it goes first.
  TRY(sql::exec(conn, "PRAGMA foreign_keys = 0"));
  auto migrated = [&]() -> Result<void, StoreError> {
    TRY(sql::exec(conn, "BEGIN IMMEDIATE"));
    for (const auto& [old_id, new_id] : old_to_new) {
      if (old_id == new_id) continue;
      TRY(rename_one_id(conn, old_id, new_id));
    }
    TRY(persist_cursor_on(conn, account_id, kGraphIdsMigratedKey,
                          core::sync_cursor::Graph{"graph_ids_migrated", std::nullopt, false}));
    return sql::exec(conn, "COMMIT");
  }();
  rollback_if_open(conn);
  auto restored = sql::exec(conn, "PRAGMA foreign_keys = 1");
  if (!migrated) return migrated;
  return restored;
}

}  // namespace orlin::store
