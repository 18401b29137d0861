#include "store/accounts.h"

#include <set>

#include "core/log.h"
#include "core/text.h"
#include "store/calendar_store.h"
#include "store/counts.h"
#include "store/cursors.h"
#include "store/fts.h"
#include "store/imap_heal.h"
#include "store/mail_rebuild.h"
#include "store/messages.h"
#include "store/sql.h"
#include "store/threads.h"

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


// Moves the mail account's calendar and its events to the calendar id of `to`; where
// `to` already has a calendar, its account row and its events of the same id win. The
// calendar's configuration names its new mail account. Returns the rows moved.
Result<std::uint64_t, StoreError> move_provider_calendar(Connection& conn, std::string_view from,
                                                         std::string_view to) {
  const std::string old_id = provider_calendar_id(from);
  const std::string new_id = provider_calendar_id(to);
  if (!TRY(row_exists(conn, "SELECT 1 FROM calendar_accounts WHERE account_id = ?1", old_id))) {
    return std::uint64_t{0};
  }
  TRY(sql::run(conn,
               "INSERT OR IGNORE INTO calendar_accounts(account_id, provider, write_enabled, "
               "config_json, email, display_name, created_at_ms) SELECT ?2, provider, "
               "write_enabled, CASE WHEN json_valid(config_json) THEN CASE WHEN "
               "json_type(config_json) = 'object' THEN json_set(config_json, '$.mail_account_id', "
               "?3) ELSE config_json END ELSE config_json END, email, display_name, created_at_ms "
               "FROM calendar_accounts WHERE account_id = ?1",
               old_id, new_id, to));
  std::uint64_t moved = static_cast<std::uint64_t>(conn.changes());
  TRY(sql::run(conn, "UPDATE OR IGNORE calendar_events SET account_id = ?1 WHERE account_id = ?2",
               new_id, old_id));
  moved += static_cast<std::uint64_t>(conn.changes());
  TRY(sql::run(conn, "DELETE FROM calendar_events WHERE account_id = ?1", old_id));
  TRY(sql::run(conn, "DELETE FROM calendar_accounts WHERE account_id = ?1", old_id));
  return moved;
}

// Deletes a thread row with its full-text row (keyed by the thread's row identifier); its
// membership and references go through their cascading keys.
Result<void, StoreError> delete_thread(Connection& conn, std::string_view thread_id) {
  TRY(sql::run(conn,
               "DELETE FROM thread_search WHERE rowid = (SELECT rowid FROM thread WHERE "
               "thread_id = ?1)",
               thread_id));
  return sql::run(conn, "DELETE FROM thread WHERE thread_id = ?1", thread_id);
}

// ---- re-deriving identifiers on a re-key ----

constexpr std::string_view kSiblingMark = "~sib-";

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The identifier without the prefix and without a sibling suffix; none for an identifier
// not made with the prefix.
std::optional<std::string_view> id_base(std::string_view id, std::string_view prefix) {
  if (prefix.empty() || !id.starts_with(prefix)) return std::nullopt;
  id.remove_prefix(prefix.size());
  if (auto cut = id.find(kSiblingMark); cut != std::string_view::npos) id = id.substr(0, cut);
  return id;
}

// The new form of `id`, or none when it is not renamed.
std::optional<std::string> renamed_id(std::string_view id, const IdRederivation& ids) {
  auto base = id_base(id, ids.prefix);
  if (!base) return std::nullopt;
  auto it = ids.renamed.find(std::string(*base));
  if (it == ids.renamed.end()) return std::nullopt;
  std::string out = ids.prefix;
  out += it->second;
  out += id.substr(ids.prefix.size() + base->size());
  return out;
}

Result<std::vector<std::string>, StoreError> texts_of(Connection& conn, std::string_view text,
                                                      std::string_view account) {
  Statement st = TRY(sql::prepare(conn, text));
  TRY(sql::bind_all(st, account));
  std::vector<std::string> out;
  const int columns = st.column_count();
  while (TRY(sql::step(st))) {
    for (int c = 0; c < columns; ++c) {
      if (auto v = TRY(sql::opt_text_col(st, c))) out.push_back(std::move(*v));
    }
  }
  return out;
}

// Which of the source's identifiers the derivation makes from a stored text, and what the
// target makes of the same text. Identifiers it cannot account for are left alone.
Result<void, StoreError> plan_renames(Connection& conn, std::string_view from, std::string_view to,
                                      IdRederivation& ids) {
  std::set<std::string, std::less<>> bases;
  for (std::string_view text : {
           "SELECT message_id, thread_id FROM message WHERE account_id = ?1",
           "SELECT thread_id FROM thread WHERE account_id = ?1",
           "SELECT draft_id FROM send_submission WHERE account_id = ?1",
           "SELECT draft_id FROM engine_send_copy WHERE account_id = ?1",
           "SELECT draft_id, source_draft_id FROM engine_resend_job WHERE account_id = ?1",
       }) {
    for (const auto& id : TRY(texts_of(conn, text, from))) {
      if (auto base = id_base(id, ids.prefix)) bases.emplace(*base);
    }
  }
  if (bases.empty()) return {};
  std::vector<std::string> texts = ids.texts;
  for (std::string_view text : {
           "SELECT message_id_header, in_reply_to FROM message WHERE account_id = ?1",
           "SELECT r.message_id_header FROM thread_reference r JOIN thread t ON t.thread_id = "
           "r.thread_id WHERE t.account_id = ?1",
           "SELECT message_id_header FROM send_submission WHERE account_id = ?1",
       }) {
    auto more = TRY(texts_of(conn, text, from));
    texts.insert(texts.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  auto consider = [&](std::string_view form) {
    for (const auto* derive : {&ids.message_id, &ids.thread_id}) {
      const std::string old_id = (*derive)(from, form);
      auto old_base = id_base(old_id, ids.prefix);
      if (!old_base || !bases.contains(*old_base)) continue;
      const std::string new_id = (*derive)(to, form);
      if (auto new_base = id_base(new_id, ids.prefix)) {
        ids.renamed.try_emplace(std::string(*old_base), std::string(*new_base));
      }
    }
  };
  for (const auto& text : texts) {
    const auto t = core::trim_white_space(text);
    consider(t);
    if (t.size() > 1 && t.front() == '<' && t.back() == '>') consider(t.substr(1, t.size() - 2));
  }
  return {};
}

// Moves `old_id`'s rows keyed by a message identifier to `new_id`. When the target already
// stores `new_id`, that row stays and takes the moved copy's embedding and rule runs, and
// the moved copy is removed.
Result<void, StoreError> rekey_message(Connection& conn, std::string_view account,
                                       const std::string& old_id, const std::string& new_id) {
  const bool taken = TRY(row_exists(conn, "SELECT 1 FROM message WHERE message_id = ?1", new_id));
  TRY(sql::run(conn, "UPDATE OR IGNORE local_rule_run SET message_id = ?2 WHERE message_id = ?1",
               old_id, new_id));
  TRY(sql::run(conn, "DELETE FROM local_rule_run WHERE message_id = ?1", old_id));
  if (!taken) {
    TRY(sql::run(conn, "UPDATE message_embedding SET message_id = ?2 WHERE message_id = ?1",
                 old_id, new_id));
    return sql::run(conn, "UPDATE message SET message_id = ?2 WHERE message_id = ?1", old_id,
                    new_id);
  }
  TRY(sql::run(conn,
               "UPDATE OR IGNORE message_embedding SET message_id = m.message_id, thread_id = "
               "m.thread_id, account_id = m.account_id FROM (SELECT message_id, thread_id, "
               "account_id FROM message WHERE message_id = ?2) AS m WHERE "
               "message_embedding.message_id = ?1",
               old_id, new_id));
  return remove_messages_tx(conn, account, {old_id});
}

// Moves `old_id`'s rows keyed by a thread identifier to `new_id`; the thread row keeps its
// row identifier, so its full-text row stays attached. When the target already stores
// `new_id`, the moved thread's messages join it and the moved thread row goes (its
// membership follows the target's own).
Result<bool, StoreError> rekey_thread(Connection& conn, const std::string& old_id,
                                      const std::string& new_id) {
  const bool taken = TRY(row_exists(conn, "SELECT 1 FROM thread WHERE thread_id = ?1", new_id));
  TRY(sql::run(conn, "UPDATE message SET thread_id = ?2 WHERE thread_id = ?1", old_id, new_id));
  TRY(sql::run(conn, "UPDATE message_embedding SET thread_id = ?2 WHERE thread_id = ?1", old_id,
               new_id));
  TRY(sql::run(conn, "UPDATE OR IGNORE thread_reference SET thread_id = ?2 WHERE thread_id = ?1",
               old_id, new_id));
  if (!taken) {
    TRY(sql::run(conn, "UPDATE thread_label SET thread_id = ?2 WHERE thread_id = ?1", old_id,
                 new_id));
    TRY(sql::run(conn, "UPDATE thread SET thread_id = ?2 WHERE thread_id = ?1", old_id, new_id));
    return false;
  }
  TRY(delete_thread(conn, old_id));
  return true;
}

// Rewrites the renamed identifiers inside one text column of the source's rows whose key
// is `key_column` (rowid for tables keyed by it).
Result<void, StoreError> rewrite_column(Connection& conn, std::string_view table,
                                        std::string_view column, std::string_view account,
                                        const IdRederivation& ids) {
  std::vector<std::pair<std::int64_t, std::string>> changed;
  {
    Statement st = TRY(sql::prepare(conn, "SELECT rowid, " + std::string(column) + " FROM " +
                                              std::string(table) + " WHERE account_id = ?1"));
    TRY(sql::bind_all(st, account));
    while (TRY(sql::step(st))) {
      auto text = TRY(sql::opt_text_col(st, 1));
      if (!text) continue;
      auto rewritten = rewrite_renamed_ids(*text, ids.renamed);
      if (rewritten != *text) changed.emplace_back(st.column_int64(0), std::move(rewritten));
    }
  }
  for (const auto& [rowid, text] : changed) {
    TRY(sql::run(conn,
                 "UPDATE " + std::string(table) + " SET " + std::string(column) +
                     " = ?2 WHERE rowid = ?1",
                 rowid, text));
  }
  return {};
}

// Renames a draft identifier in a journal table keyed by it; where the new key is taken,
// the row already there wins.
Result<void, StoreError> rekey_key_column(Connection& conn, std::string_view table,
                                          std::string_view column, std::string_view account,
                                          const IdRederivation& ids) {
  std::vector<std::string> olds;
  {
    Statement st = TRY(sql::prepare(conn, "SELECT " + std::string(column) + " FROM " +
                                              std::string(table) + " WHERE account_id = ?1"));
    TRY(sql::bind_all(st, account));
    while (TRY(sql::step(st))) olds.push_back(TRY(sql::text_col(st, 0)));
  }
  const std::string set = "UPDATE OR IGNORE " + std::string(table) + " SET " +
                          std::string(column) + " = ?3 WHERE account_id = ?1 AND " +
                          std::string(column) + " = ?2";
  const std::string drop = "DELETE FROM " + std::string(table) + " WHERE account_id = ?1 AND " +
                           std::string(column) + " = ?2";
  for (const auto& old_id : olds) {
    auto new_id = renamed_id(old_id, ids);
    if (!new_id) continue;
    TRY(sql::run(conn, set, account, old_id, *new_id));
    TRY(sql::run(conn, drop, account, old_id));
  }
  return {};
}

// Applies the planned renames to the source's rows, before they move. Returns the threads
// whose counts and full-text rows must be brought up to date once the move is done, and
// the threads that must be dropped if the renames left them without any message.
struct RekeyedThreads {
  std::set<std::string> merged_into;
  std::set<std::string> held_messages;
};

Result<RekeyedThreads, StoreError> apply_renames(Connection& conn, std::string_view account,
                                                 const IdRederivation& ids) {
  RekeyedThreads out;
  for (auto& t : TRY(texts_of(conn, "SELECT DISTINCT thread_id FROM message WHERE account_id = ?1",
                              account))) {
    out.held_messages.insert(renamed_id(t, ids).value_or(t));
  }
  for (const auto& id :
       TRY(texts_of(conn, "SELECT message_id FROM message WHERE account_id = ?1", account))) {
    if (auto new_id = renamed_id(id, ids)) TRY(rekey_message(conn, account, id, *new_id));
  }
  for (const auto& id :
       TRY(texts_of(conn, "SELECT thread_id FROM thread WHERE account_id = ?1", account))) {
    auto new_id = renamed_id(id, ids);
    if (!new_id) continue;
    if (TRY(rekey_thread(conn, id, *new_id))) out.merged_into.insert(*new_id);
  }
  TRY(rekey_key_column(conn, "send_submission", "draft_id", account, ids));
  TRY(rekey_key_column(conn, "engine_send_copy", "draft_id", account, ids));
  TRY(rekey_key_column(conn, "engine_resend_job", "draft_id", account, ids));
  TRY(rekey_key_column(conn, "engine_resend_job", "source_draft_id", account, ids));
  TRY(rewrite_column(conn, "engine_send_copy", "copy_json", account, ids));
  TRY(rewrite_column(conn, "engine_resend_job", "job_json", account, ids));
  TRY(rewrite_column(conn, "engine_sync_cursor", "cursor_json", account, ids));
  return out;
}

Result<void, StoreError> settle_rekeyed_threads(Connection& conn, const RekeyedThreads& threads) {
  for (const auto& id : threads.held_messages) {
    if (threads.merged_into.contains(id)) continue;
    if (TRY(row_exists(conn, "SELECT 1 FROM thread WHERE thread_id = ?1", id)) &&
        !TRY(row_exists(conn, "SELECT 1 FROM message WHERE thread_id = ?1", id))) {
      // Every message went to the copy the target stores under another thread.
      TRY(delete_thread(conn, id));
    }
  }
  for (const auto& id : threads.merged_into) {
    TRY(reconcile_thread_counts_tx(conn, id, KeepHigherUnread::No, std::nullopt));
    TRY(reconcile_thread_attachment_flag_tx(conn, id));
    TRY(fts_refresh_thread_tx(conn, id, std::nullopt, RefreshFromRow::Yes));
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
  return sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    // A new account's cursors are all this build's: the start-up heal has nothing to mend.
    TRY(mark_new_account_healed_on(conn, a.account_id));
    return sql::run(conn,
                    "INSERT INTO engine_account(account_id, email, display_name, created_at_ms) "
                    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(account_id) DO UPDATE SET email = "
                    "excluded.email, display_name = excluded.display_name",
                    a.account_id, a.email, a.display_name, a.created_at_ms);
  });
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
    // The account's calendar is kept under an id of its own; a host calendar account that
    // shares the mail account's id is not the mail account's and stays.
    const std::string calendar = provider_calendar_id(account_id);
    TRY(sql::run(conn, "DELETE FROM calendar_events WHERE account_id = ?1", calendar));
    TRY(sql::run(conn, "DELETE FROM calendar_accounts WHERE account_id = ?1", calendar));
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
                                                   std::string_view to, IdRederivation* ids) {
  if (from.empty() || to.empty() || from == to) {
    return fail(StoreError::conflict("rekey_account needs two distinct non-empty account ids"));
  }
  return sql::in_transaction(conn, [&]() -> Result<std::uint64_t, StoreError> {
    if (!TRY(row_exists(conn, "SELECT 1 FROM engine_account WHERE account_id = ?1", to))) {
      return fail(StoreError::not_found("rekey target account '" + std::string(to) +
                                        "' is not registered"));
    }
    TRY(sql::exec(conn, "PRAGMA defer_foreign_keys = ON"));
    std::optional<RekeyedThreads> rekeyed;
    if (ids && ids->message_id && ids->thread_id) {
      TRY(plan_renames(conn, from, to, *ids));
      if (!ids->renamed.empty()) rekeyed = TRY(apply_renames(conn, from, *ids));
    }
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
      // A host calendar account that shares the mail account's id is not the mail
      // account's: only the mail account's own calendar moves (below).
      if (table == "calendar_accounts" || table == "calendar_events") continue;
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
    moved += TRY(move_provider_calendar(conn, from, to));
    // A resend job names the account inside its stored record of the replaced send too;
    // left behind, the job could never be recorded or failed under the new id.
    TRY(sql::run(conn,
                 "UPDATE engine_resend_job SET job_json = json_set(job_json, "
                 "'$.source.account_id', ?1) WHERE account_id = ?1 AND "
                 "json_extract(job_json, '$.source.account_id') = ?2",
                 to, from));
    TRY(sql::run(conn, "DELETE FROM engine_account WHERE account_id = ?1", from));
    if (rekeyed) TRY(settle_rekeyed_threads(conn, *rekeyed));
    TRY(rebuild_counts_tx(conn));
    return moved;
  });
}

std::string rewrite_renamed_ids(std::string_view text,
                                const std::map<std::string, std::string>& renamed) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_id_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_id_char(text[end])) ++end;
    const std::string run(text.substr(i, end - i));
    auto it = renamed.find(run);
    out += it == renamed.end() ? run : it->second;
    i = end;
  }
  return out;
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
