/*
 * Finds finished IMAP cursors whose mailbox has no stored mail and deletes them with their index
 * shards, so that the mailbox syncs from the start again. For each account without a marker row it
 * collects the cursors and the folder tree, turns each mailbox's names into the roles its mail may
 * be filed under, and looks for threads or messages with those roles. The marker is written last
 * and lists what was dropped. Cursors, shards and markers all live in engine_sync_cursor and are
 * told apart by their keys, so the code reads keys into memory before it deletes.
 */
#include "store/imap_heal.h"

#include <algorithm>

#include "core/provider/cursor.h"
#include "core/provider/headers.h"
#include "core/text.h"
#include "store/counts.h"
#include "store/cursors.h"
#include "store/imap_index.h"
#include "store/mail_rebuild.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

// Maps common mailbox names to a role. It compares exactly, so the caller must pass the name in
// lower case already.
std::optional<core::FolderRole> alias_role(std::string_view lower) {
  using K = core::FolderRole::Kind;
  if (lower == "inbox") return K::Inbox;
  if (lower == "sent" || lower == "sent mail" || lower == "sent items" ||
      lower == "sent messages") {
    return K::Sent;
  }
  if (lower == "drafts") return K::Drafts;
  if (lower == "spam" || lower == "junk" || lower == "junk email") return K::Spam;
  if (lower == "trash" || lower == "deleted" || lower == "deleted items" ||
      lower == "deleted messages") {
    return K::Trash;
  }
  if (lower == "archive") return K::Archive;
  if (lower == "all mail") return K::All;
  return std::nullopt;
}

// The text must be a query that yields one row whatever the data, as SELECT EXISTS does, because
// the column is read without checking that the step found a row. Parameters are bound in order
// from ?1.
Result<bool, StoreError> exists(Connection& conn, std::string_view text,
                                const std::vector<std::optional<std::string>>& params) {
  Statement st = TRY(sql::prepare(conn, text));
  int i = 0;
  for (const auto& p : params) {
    if (auto b = st.bind(++i, p); !b) return fail(sql::err(b.error()));
  }
  TRY(sql::step(st));
  return st.column_int64(0) != 0;
}

// No roles at all means that the mailbox could not be placed, and then any thread or message of
// the account counts as its mail. This errs towards keeping the cursor. An empty list would be
// different: it matches nothing and gives false.
Result<bool, StoreError> holds_mail(Connection& conn, const std::string& account_id,
                                    const std::optional<std::vector<core::FolderRole>>& roles) {
  if (!roles) {
    return exists(conn,
                  "SELECT EXISTS(SELECT 1 FROM thread WHERE account_id = ?1) OR EXISTS(SELECT 1 "
                  "FROM message WHERE account_id = ?1)",
                  {account_id});
  }
  for (const auto& role : *roles) {
    const std::string key = folder_role_key(role);
    // Labels are stored in two forms, a plain JSON string for a built-in role and an object for a
    // custom one: "inbox" against {"custom":"proj"}. Just one of the two parameters is set, and
    // the other stays null, which equals nothing in SQL, so a custom folder named like a built-in
    // one is not mistaken for it.
    std::optional<std::string> text_label, custom_label;
    if (role.is_custom()) {
      custom_label = key;
    } else {
      text_label = key;
    }
    // A thread counts through its primary folder or its own labels. Messages are asked separately,
    // since a message may carry a label that its thread row lacks.
    if (TRY(exists(conn,
                   "SELECT EXISTS(SELECT 1 FROM thread t WHERE t.account_id = ?1 AND "
                   "(t.primary_folder = ?2 OR EXISTS(SELECT 1 FROM json_each(t.labels_json) j "
                   "WHERE (j.type = 'text' AND j.value = ?3) OR (j.type = 'object' AND "
                   "json_extract(j.value, '$.custom') = ?4))))",
                   {account_id, key, text_label, custom_label})) ||
        TRY(exists(conn,
                   "SELECT EXISTS(SELECT 1 FROM message m WHERE m.account_id = ?1 AND EXISTS("
                   "SELECT 1 FROM json_each(m.labels_json) j WHERE (j.type = 'text' AND j.value "
                   "= ?2) OR (j.type = 'object' AND json_extract(j.value, '$.custom') = ?3)))",
                   {account_id, text_label, custom_label}))) {
      return true;
    }
  }
  return false;
}

// Deletes the index shards filed under exactly this mailbox name, and leaves those of mailboxes
// below it.
Result<void, StoreError> drop_shards(Connection& conn, const std::string& account_id,
                                     const std::string& name) {
  const std::string prefix = std::string(kImapIndexPrefix) + name + "/";
  std::vector<std::string> keys;
  {
    // The scope ends the reading statement before the deletes below change the table it reads.
    Statement st = TRY(sql::prepare(
        conn,
        "SELECT mailbox FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= ?2 AND "
        "mailbox < ?3"));
    TRY(sql::bind_all(st, account_id, prefix, key_range_end(prefix)));
    while (TRY(sql::step(st))) keys.push_back(TRY(sql::text_col(st, 0)));
  }
  for (const auto& key : keys) {
    // The key range also covers child mailboxes: the prefix for INBOX takes in the key of
    // INBOX/Sub, because both continue with a slash. Parsing the key gives the real mailbox name,
    // and a key that belongs to another name or does not parse is kept.
    auto parsed = parse_imap_index_key(key);
    if (!parsed || parsed->first != name) continue;
    TRY(sql::run(conn, "DELETE FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2",
                 account_id, key));
  }
  return {};
}

}  // namespace

std::optional<std::vector<core::FolderRole>> empty_imap_heal_roles(
    const std::vector<std::string>& names,
    const std::vector<std::pair<std::string, core::FolderRole>>& folders) {
  bool found = false;
  std::vector<core::FolderRole> roles;
  // Keeps the first occurrence, so the roles stay in the order in which they were found.
  auto add = [&](core::FolderRole r) {
    if (std::find(roles.begin(), roles.end(), r) == roles.end()) roles.push_back(std::move(r));
  };
  for (const auto& name : names) {
    if (core::equals_ascii_ci(name, "inbox")) {
      add(core::FolderRole::Kind::Inbox);
      found = true;
    }
    for (const auto& [scope_key, role] : folders) {
      if (scope_key.size() == name.size() && core::equals_ascii_ci(scope_key, name)) {
        // The role is added in its custom form too, so that mail labelled with the same key as a
        // custom folder is also found. For "sent items" in the tree as Sent the result is Sent,
        // custom "sent" and custom "sent items".
        add(role);
        add(core::FolderRole::custom(folder_role_key(role)));
        found = true;
      }
    }
    // Neither the alias nor the name itself sets found. "Junk" outside the tree has the alias
    // Spam, but that is only a guess at its role, so the function still returns none and the
    // caller falls back to any mail of the account.
    if (auto alias = alias_role(core::ascii_lower(name))) add(*alias);
    add(core::FolderRole::custom(name));
  }
  if (!found) return std::nullopt;
  return roles;
}

Result<void, StoreError> mark_new_account_healed_on(Connection& conn, std::string_view account_id) {
  // The condition and the insert are one statement, and it must run before the account's own row
  // is written: once that row exists, nothing is inserted. The empty list has the same form as the
  // marker of a heal that dropped nothing.
  return sql::run(conn,
                  "INSERT INTO engine_sync_cursor(account_id, mailbox, cursor_json, updated_at_ms) "
                  "SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS(SELECT 1 FROM engine_account WHERE "
                  "account_id = ?1) AND NOT EXISTS(SELECT 1 FROM engine_sync_cursor WHERE "
                  "account_id = ?1)",
                  account_id, kHealMarkerKey, std::string_view(R"({"healed":[]})"), sql::now_ms());
}

Result<std::vector<std::pair<std::string, std::string>>, StoreError> heal_empty_imap_cursors_on(
    Connection& conn) {
  using Out = std::vector<std::pair<std::string, std::string>>;
  // An error returned from the lambda leaves the transaction without a commit, so cursors already
  // deleted for earlier accounts come back along with their missing markers.
  return sql::in_transaction(conn, [&]() -> Result<Out, StoreError> {
    std::vector<std::string> accounts;
    {
      // An account may have cursors without being registered, or be registered without cursors,
      // and both kinds need a marker. UNION removes the duplicates, and the order gives the result
      // its ascending accounts.
      Statement st = TRY(sql::prepare(conn,
                                      "SELECT account_id FROM engine_sync_cursor UNION SELECT "
                                      "account_id FROM engine_account ORDER BY 1"));
      while (TRY(sql::step(st))) accounts.push_back(TRY(sql::text_col(st, 0)));
    }
    Out healed_all;
    for (const auto& account : accounts) {
      if (TRY(exists(conn,
                     "SELECT EXISTS(SELECT 1 FROM engine_sync_cursor WHERE account_id = ?1 AND "
                     "mailbox = ?2)",
                     {account, std::string(kHealMarkerKey)}))) {
        continue;
      }
      // The keys first, then the value of each cursor: the values of internal rows (the
      // IMAP index shards above all, megabytes of them) are never read, since a step
      // reads every column it selects.
      std::vector<std::pair<std::string, std::string>> rows;
      {
        Statement st = TRY(sql::prepare(
            conn, "SELECT mailbox FROM engine_sync_cursor WHERE account_id = ?1 ORDER BY mailbox"));
        TRY(sql::bind_all(st, account));
        while (TRY(sql::step(st))) {
          std::string key = TRY(sql::text_col(st, 0));
          if (!is_internal_cursor_key(key)) rows.emplace_back(std::move(key), std::string());
        }
      }
      for (auto& [key, value] : rows) {
        // One lookup per key that passed the filter, so the large internal values are not touched.
        // The value remains empty if no row is found.
        Statement st = TRY(sql::prepare(
            conn,
            "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
        TRY(sql::bind_all(st, account, key));
        if (TRY(sql::step(st))) value = TRY(sql::text_col(st, 0));
      }
      std::vector<std::pair<std::string, core::FolderRole>> folders;
      {
        Statement st = TRY(
            sql::prepare(conn, "SELECT scope_key, role FROM account_folder WHERE account_id = ?1"));
        TRY(sql::bind_all(st, account));
        while (TRY(sql::step(st))) {
          folders.emplace_back(TRY(sql::text_col(st, 0)),
                               role_from_folder_key(TRY(sql::text_col(st, 1))));
        }
      }
      std::vector<std::string> healed;
      // A candidate is an IMAP cursor that parses, has no backfill left and has a uid_next of at
      // least 2. UIDs start at 1, so a uid_next of 1 means the mailbox has not yet been given a
      // message and being empty is correct.
      for (const auto& [key, value] : rows) {
        auto cursor = core::parse_sync_cursor(value);
        if (!cursor) continue;
        const auto* imap = std::get_if<core::sync_cursor::Imap>(&*cursor);
        if (!imap || imap->backfill_next_seq || imap->uid_next < 2) continue;
        // The row key and the mailbox recorded inside the cursor can differ. Both names are used
        // to find roles, and shards may be filed under either.
        std::vector<std::string> names{key};
        if (imap->mailbox != key) names.push_back(imap->mailbox);
        if (TRY(holds_mail(conn, account, empty_imap_heal_roles(names, folders)))) continue;
        TRY(sql::run(conn, "DELETE FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2",
                     account, key));
        for (const auto& name : names) TRY(drop_shards(conn, account, name));
        healed.push_back(key);
      }
      // Written even when nothing was healed, since the marker's presence is what makes later runs
      // skip the account.
      std::string marker;
      core::json::Writer w(marker);
      w.begin_object().key("healed").begin_array();
      for (const auto& k : healed) w.value(k);
      w.end_array().end_object();
      // A plain INSERT is enough, because the check at the top of the loop found no marker in this
      // same transaction.
      TRY(sql::run(conn,
                   "INSERT INTO engine_sync_cursor(account_id, mailbox, cursor_json, "
                   "updated_at_ms) VALUES (?1, ?2, ?3, ?4)",
                   account, kHealMarkerKey, marker, sql::now_ms()));
      // The keys are moved out here, so this has to follow the marker, which is built from the
      // same list.
      for (auto& k : healed) healed_all.emplace_back(account, std::move(k));
    }
    return healed_all;
  });
}

}  // namespace orlin::store
