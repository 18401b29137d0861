// The mail-data operations of `SqliteMailStore`: each runs one module's operation on the
// main connection.

#include <algorithm>
#include <chrono>
#include <utility>

#include "store/accounts.h"
#include "store/contact_learning.h"
#include "store/cursors.h"
#include "store/delta.h"
#include "store/folder_tree.h"
#include "store/fts.h"
#include "store/imap_heal.h"
#include "store/imap_index.h"
#include "store/local_rules.h"
#include "store/messages.h"
#include "store/reads.h"
#include "store/repairs.h"
#include "store/settings_rows.h"
#include "store/sqlite_store.h"

namespace orlin::store {

// The returned function captures nothing and writes on the connection it is handed, so its contact
// writes belong to whatever transaction is open there. It learns from one message per call;
// `apply_delta` below has a gathering variant for batches.
ContactLearner contact_store_learner() {
  return [](Connection& conn, const MessageRow& row) {
    return learn_contacts_from_message_tx(conn, row.message);
  };
}

// Like the other one-line members here, this hands back the operation's result unchanged, so a
// failure reaches the caller with its original error.
StoreResult<void> SqliteMailStore::upsert_account(const AccountRecord& account) {
  return upsert_account_on(conn_, account);
}

StoreResult<void> SqliteMailStore::remove_account(const std::string& account_id) {
  return remove_account_on(conn_, account_id);
}

// `ids` is passed on as a pointer and not kept here.
StoreResult<std::uint64_t> SqliteMailStore::rekey_account(const std::string& from_account_id,
                                                          const std::string& to_account_id,
                                                          IdRederivation* ids) {
  return rekey_account_on(conn_, from_account_id, to_account_id, ids);
}

StoreResult<std::vector<AccountRecord>> SqliteMailStore::list_accounts() {
  return list_accounts_on(conn_);
}

// Applies the batch first and touches the store's in-memory state only according to the outcome.
// On failure the error is returned before contacts are marked dirty or the folder hook runs, and
// the list of emptied threads stays empty.
StoreResult<void> SqliteMailStore::apply_delta(
    const StoreDelta& delta, const std::vector<std::pair<core::ThreadId, FtsDoc>>& fts_docs) {
  // The delta's messages are handed to the learner one by one, in order, inside the
  // transaction; the store's own learner gathers them and learns from all of them at the
  // last one, so each correspondent's contact is read and written once per batch instead of
  // once per message.
  std::vector<const core::Message*> gathered;
  // Marks the end of the batch by address. It is null for an empty batch and is only compared,
  // never dereferenced; the delta is const, so the address holds for the whole call.
  const MessageRow* last = delta.messages.empty() ? nullptr : &delta.messages.back();
  // Captures `gathered` and `last` by reference, both locals of this call, so the learner must not
  // outlive it.
  const ContactLearner batched = [&](Connection& conn, const MessageRow& row) -> StoreResult<bool> {
    // Keeps a pointer, not a copy of the message; the delta outlives the learner, so it stays
    // valid until the learning is done.
    gathered.push_back(&row.message);
    // Compares addresses, not ids or contents, so an equal row earlier in the batch cannot end the
    // gathering too soon. This relies on being handed the elements of `delta.messages` themselves.
    // With three messages the first two calls return false, as no contact has changed yet, and the
    // third learns from all three.
    if (&row != last) return false;
    return learn_contacts_from_messages_tx(conn, gathered);
  };
  // Gathering is used only with the store's own learner and at least two messages. A single
  // message has nothing to share, and any other learner keeps being called directly for each
  // message.
  const bool batch = own_learner_ && delta.messages.size() > 1;
  // Cleared before the batch is applied, so a failure cannot leave an earlier batch's ids behind.
  // Ids that were not collected are dropped here: a caller that needs them must call
  // `take_emptied_threads` before the next `apply_delta`.
  emptied_threads_.clear();
  auto applied = apply_delta_on(conn_, delta, fts_docs, batch ? batched : contact_learner_);
  if (!applied) return fail(std::move(applied).error());
  // One mark is enough, because every row of a delta belongs to this account.
  if (applied->contacts_changed) mark_contacts_dirty(delta.account_id);
  // Reached only once the batch has been applied. Each string is moved out of the result, which is
  // not used for its ids again.
  for (auto& id : applied->emptied_threads) emptied_threads_.push_back({std::move(id)});
  // Inside a caller's transaction (an import's span of batches) nothing is committed yet.
  if (folder_ && !conn_.in_transaction()) folder_->after_commit(conn_);
  return {};
}

// Hands the list over and leaves an empty one, so each id is given out once and a second call
// returns nothing until another batch empties a thread.
std::vector<core::ThreadId> SqliteMailStore::take_emptied_threads() {
  return std::exchange(emptied_threads_, {});
}

// Two layers in the result: a failed read is an error, while an absent cursor is a success holding
// no value. Callers must check both.
StoreResult<std::optional<core::SyncCursor>> SqliteMailStore::load_cursor(
    const std::string& account_id, const std::string& mailbox) {
  return load_cursor_on(conn_, account_id, mailbox);
}

StoreResult<std::vector<std::string>> SqliteMailStore::list_cursor_mailboxes(
    const std::string& account_id) {
  return list_cursor_mailboxes_on(conn_, account_id);
}

StoreResult<void> SqliteMailStore::resync_seen_arm(const std::string& account_id,
                                                   const std::string& mailbox) {
  return resync_seen_arm_on(conn_, account_id, mailbox);
}

StoreResult<void> SqliteMailStore::resync_seen_extend(const std::string& account_id,
                                                      const std::string& mailbox,
                                                      const std::vector<std::string>& seen) {
  return resync_seen_extend_on(conn_, account_id, mailbox, seen);
}

// Takes no mailbox, unlike the arm, extend and clear calls: one load returns a list of (name, ids)
// pairs for the account.
StoreResult<std::vector<std::pair<std::string, std::vector<std::string>>>>
SqliteMailStore::resync_seen_load(const std::string& account_id) {
  return resync_seen_load_on(conn_, account_id);
}

StoreResult<void> SqliteMailStore::resync_seen_clear(const std::string& account_id,
                                                     const std::string& mailbox) {
  return resync_seen_clear_on(conn_, account_id, mailbox);
}

// Entries come back in ascending UID order, and their JSON values are opaque to the store.
StoreResult<std::vector<ImapIndexMailbox>> SqliteMailStore::imap_index_load(
    const std::string& account_id) {
  return imap_index_load_on(conn_, account_id);
}

// `uid_validity` travels with the changes because an IMAP UID identifies a message only together
// with its mailbox's validity value. A sync batch can instead carry its index rows in
// `StoreDelta::imap_index`, where they are written with the cursor.
StoreResult<void> SqliteMailStore::imap_index_apply(
    const std::string& account_id, const std::string& mailbox, std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, ImapIndexEntry>>& upserted,
    const std::vector<std::uint32_t>& removed_uids) {
  return imap_index_apply_on(conn_, account_id, mailbox, uid_validity, upserted, removed_uids);
}

StoreResult<void> SqliteMailStore::imap_index_clear(const std::string& account_id,
                                                    const std::string& mailbox) {
  return imap_index_clear_on(conn_, account_id, mailbox);
}

StoreResult<std::vector<std::pair<std::string, std::string>>>
SqliteMailStore::heal_empty_imap_cursors() {
  return heal_empty_imap_cursors_on(conn_);
}

StoreResult<std::vector<std::pair<std::string, core::ThreadId>>>
SqliteMailStore::thread_ids_for_references(const std::string& account_id,
                                           const std::vector<std::string>& message_id_headers) {
  return thread_ids_for_references_on(conn_, account_id, message_id_headers);
}

// Pages by key instead of by offset: pass none for the first page, then the last row received as
// `after`. Both fields of that row form the position, so pass it back whole.
StoreResult<std::vector<MissingBodyRow>> SqliteMailStore::list_threads_missing_messages_page(
    const std::string& account_id, const core::FolderRole& role,
    const std::optional<MissingBodyRow>& after, std::uint64_t limit) {
  return list_threads_missing_messages_page_on(conn_, account_id, role, after, limit);
}

// The same paging over the account, without a folder role to narrow it.
StoreResult<std::vector<MissingBodyRow>>
SqliteMailStore::list_threads_missing_messages_page_account(
    const std::string& account_id, const std::optional<MissingBodyRow>& after,
    std::uint64_t limit) {
  return list_threads_missing_messages_page_account_on(conn_, account_id, after, limit);
}

StoreResult<std::vector<MissingBodyRow>> SqliteMailStore::list_threads_missing_attach_meta_page(
    const std::string& account_id, const std::optional<MissingBodyRow>& after,
    std::uint64_t limit) {
  return list_threads_missing_attach_meta_page_on(conn_, account_id, after, limit);
}

StoreResult<std::vector<core::MessageId>> SqliteMailStore::list_graph_message_ids(
    const std::string& account_id) {
  return list_graph_message_ids_on(conn_, account_id);
}

StoreResult<bool> SqliteMailStore::graph_ids_migrated(const std::string& account_id) {
  return graph_ids_migrated_on(conn_, account_id);
}

// Being a map, `old_to_new` holds at most one new id for each old one.
StoreResult<void> SqliteMailStore::migrate_graph_ids(
    const std::string& account_id, const std::map<std::string, std::string>& old_to_new) {
  return migrate_graph_ids_on(conn_, account_id, old_to_new);
}

StoreResult<void> SqliteMailStore::replace_account_folders(
    const std::string& account_id, const std::vector<FolderRecord>& folders) {
  return replace_account_folders_on(conn_, account_id, folders);
}

StoreResult<bool> SqliteMailStore::seed_account_folders_if_absent(
    const std::string& account_id, const std::vector<FolderRecord>& folders) {
  return seed_account_folders_if_absent_on(conn_, account_id, folders);
}

// The outcome holds either a discovery or a failure, never both. A failure carries an error class
// and a time, not the message text.
StoreResult<void> SqliteMailStore::record_folder_discovery(const std::string& account_id,
                                                           const FolderDiscoveryOutcome& outcome) {
  return record_folder_discovery_on(conn_, account_id, outcome);
}

StoreResult<core::AccountSettings> SqliteMailStore::get_settings(const std::string& account_id) {
  return get_settings_on(conn_, account_id);
}

// The clock is read here and passed in, so the operation itself works from a given time. The cast
// fixes the unit to nanoseconds, as the tick of `system_clock` differs between standard libraries.
StoreResult<core::AccountSettings> SqliteMailStore::upsert_settings(
    const std::string& account_id, const core::AccountSettingsPatch& patch) {
  return upsert_settings_on(
      conn_, account_id, patch,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

StoreResult<std::vector<core::LocalRule>> SqliteMailStore::list_local_rules(
    const std::string& account_id) {
  return list_local_rules_on(conn_, account_id);
}

StoreResult<core::LocalRule> SqliteMailStore::upsert_local_rule(const std::string& account_id,
                                                                const core::LocalRule& rule) {
  return upsert_local_rule_on(conn_, account_id, rule);
}

StoreResult<bool> SqliteMailStore::delete_local_rule(const std::string& account_id,
                                                     std::int64_t rule_id) {
  return delete_local_rule_on(conn_, account_id, rule_id);
}

StoreResult<void> SqliteMailStore::reorder_local_rules(const std::string& account_id,
                                                       const std::vector<std::int64_t>& rule_ids) {
  return reorder_local_rules_on(conn_, account_id, rule_ids);
}

StoreResult<std::vector<std::pair<std::int64_t, core::MessageId>>>
SqliteMailStore::list_local_rule_runs(const std::string& account_id) {
  return list_local_rule_runs_on(conn_, account_id);
}

StoreResult<void> SqliteMailStore::record_local_rule_run(const std::string& account_id,
                                                         std::int64_t rule_id,
                                                         const core::MessageId& message_id) {
  return record_local_rule_run_on(conn_, account_id, rule_id, message_id);
}

StoreResult<std::vector<BriefThreadHit>> SqliteMailStore::search_threads_for_brief(
    const std::string& query, std::uint32_t limit) {
  return search_threads_for_brief_on(conn_, query, limit);
}

StoreResult<std::optional<std::string>> SqliteMailStore::get_provider_cursor(
    const std::string& account_id, const std::string& capability) {
  return get_provider_cursor_on(conn_, account_id, capability);
}

StoreResult<void> SqliteMailStore::set_provider_cursor(const std::string& account_id,
                                                       const std::string& capability,
                                                       const std::string& cursor) {
  return set_provider_cursor_on(conn_, account_id, capability, cursor);
}

StoreResult<void> SqliteMailStore::clear_provider_cursor(const std::string& account_id,
                                                         const std::string& capability) {
  return clear_provider_cursor_on(conn_, account_id, capability);
}

StoreResult<std::vector<core::ThreadId>> SqliteMailStore::list_thread_ids_for_folder(
    const std::string& account_id, const core::FolderRole& role) {
  return list_thread_ids_for_folder_on(conn_, account_id, role);
}

StoreResult<std::vector<core::ThreadId>> SqliteMailStore::list_thread_ids(
    const std::string& account_id) {
  return list_thread_ids_on(conn_, account_id);
}

StoreResult<std::vector<core::Message>> SqliteMailStore::thread_messages(
    const std::string& account_id, const core::ThreadId& thread_id) {
  return thread_messages_on(conn_, account_id, thread_id);
}

StoreResult<std::optional<core::Message>> SqliteMailStore::stored_message(
    const core::MessageId& message_id) {
  return stored_message_on(conn_, message_id);
}

// Returns the subset of the given ids that has a message row, whatever the account. Repeated ids
// collapse in the set, ids without a row are simply absent, and an empty list runs no statement at
// all.
StoreResult<std::unordered_set<std::string>> SqliteMailStore::stored_message_ids(
    const std::vector<std::string>& message_ids) {
  std::unordered_set<std::string> stored;
  // Well below SQLite's limit on the parameters of one statement.
  constexpr std::size_t kChunk = 500;
  // Each pass handles one slice: 1200 ids are looked up as 500, 500 and 200.
  for (std::size_t from = 0; from < message_ids.size(); from += kChunk) {
    // The last slice takes what is left. The loop condition keeps this at 1 or more, which is why
    // the query text can start with a fixed `?1`.
    const std::size_t n = std::min(kChunk, message_ids.size() - from);
    std::string text = "SELECT message_id FROM message WHERE message_id IN (?1";
    // Appends only numbered placeholders, never the ids themselves, so an id cannot alter the SQL.
    // For n = 3 the list reads `?1, ?2, ?3`.
    for (std::size_t i = 2; i <= n; ++i) text += ", ?" + std::to_string(i);
    text += ")";
    auto st = conn_.prepare(text);
    if (!st) return fail(store_error_from(st.error()));
    // SQLite numbers parameters from 1 and the vector from 0, hence `i + 1` beside `from + i`.
    for (std::size_t i = 0; i < n; ++i) {
      if (auto b = st->bind(static_cast<int>(i + 1), message_ids[from + i]); !b) {
        // An error in any slice discards what earlier slices found, so a caller never takes a
        // partial set for a full answer.
        return fail(store_error_from(b.error()));
      }
    }
    while (true) {
      auto row = st->step();
      if (!row) return fail(store_error_from(row.error()));
      // `row` has two levels: the check above catches a failed step, and a false value here means
      // that this slice has no more rows.
      if (!*row) break;
      // A NULL column yields no value and is skipped.
      if (auto id = st->column_text(0)) stored.insert(std::move(*id));
    }
  }
  return stored;
}

StoreResult<std::optional<std::int64_t>> SqliteMailStore::last_mail_sync_at_ms(
    const std::string& account_id) {
  return last_mail_sync_at_ms_on(conn_, account_id);
}

StoreResult<std::uint64_t> SqliteMailStore::repair_thread_attachment_flags() {
  return repair_thread_attachment_flags_on(conn_);
}

StoreResult<bool> SqliteMailStore::thread_recency_repair_pending() {
  return thread_recency_repair_pending_on(conn_);
}

// One bounded step of a longer scan. Pass the returned `next_after_rowid` back as `after_rowid`
// and repeat until it is none, which marks the end; a step that repaired nothing does not.
StoreResult<RecencyRepairStep> SqliteMailStore::repair_thread_recency_step(
    std::optional<std::int64_t> after_rowid, std::uint64_t batch_size) {
  return repair_thread_recency_step_on(conn_, after_rowid, batch_size);
}

StoreResult<std::vector<core::ThreadHeader>> SqliteMailStore::thread_headers(
    const std::string& account_id, const std::vector<core::ThreadId>& thread_ids) {
  return thread_headers_on(conn_, account_id, thread_ids);
}

StoreResult<bool> SqliteMailStore::set_message_starred(const std::string& account_id,
                                                       const core::MessageId& message_id,
                                                       bool starred) {
  return set_message_starred_on(conn_, account_id, message_id, starred);
}

// The result separates touched threads that still exist from those deleted because they were left
// empty, so a caller can refresh the former and drop the latter.
StoreResult<RowsRemoved> SqliteMailStore::remove_discarded_draft_rows(
    const std::string& account_id, const std::vector<core::MessageId>& message_ids) {
  return remove_discarded_draft_rows_on(conn_, account_id, message_ids);
}

// The optional wraps the pair of lists as a whole, so having no value differs from having two
// empty lists.
StoreResult<
    std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
SqliteMailStore::message_attachment_refs(const std::string& account_id,
                                         const core::MessageId& message_id) {
  return message_attachment_refs_on(conn_, account_id, message_id);
}

}  // namespace orlin::store
