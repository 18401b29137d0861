#pragma once
// `SqliteMailStore`: the store over one SQLCipher database file, and how it is opened.
//
// Opening turns a path into a ready store: the file exists owner-only, is encrypted when a
// key is given (a plaintext file is encrypted in place first), runs in WAL mode with the
// store's connection settings, carries schema version 13, has consistent folder
// membership and counts, and has a second connection for checkpoints. Transient failures
// (a lock held by another process, a full disk, an I/O error) are retried twice, after
// 50 ms and 100 ms. A database SQLite reports as corrupt is moved aside as
// <name>.corrupt-<ms>-<pid>[-n] with its companions, a fresh one is created, and what
// could still be read from the damaged file is copied into it: accounts, settings,
// calendar accounts, and the send journal with its saved copies and resend jobs (without
// those a send whose outcome was uncertain could be repeated). A missing or rejected key
// and a schema the engine cannot use are never retried and never quarantine anything.
//
// The main connection is opened without SQLite's mutex: one thread at a time uses a store
// (the store writer's lock). Only the `WalMaintenance` handle may be used elsewhere.
//
// The mail-data operations of the store contract (threads, messages, folders, cursors,
// accounts, settings, local rules) are members here, defined in mail_store.cpp over the
// modules that read and write those rows. The side records (calendar, contacts, send
// journal, evidence) join the same way; the class then derives from `MailStore`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/contacts.h"
#include "core/evidence.h"
#include "core/result.h"
#include "core/rules/local_rule.h"
#include "core/settings/account_settings.h"
#include "store/calendar_store.h"
#include "store/contacts_store.h"
#include "store/db.h"
#include "store/delta.h"
#include "store/files.h"
#include "store/local_search.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"
#include "store/resend_jobs.h"
#include "store/send_journal.h"
#include "store/store.h"
#include "store/store_key.h"
#include "store/wal.h"

namespace orlin::store {

struct SalvagedSettings {
  std::string account_id;
  std::optional<std::string> signature_html;
  std::optional<std::string> autonomy_level;
  std::int64_t auto_archive = 0;
  std::string ooo_json;
  std::optional<std::string> updated_at;
  bool operator==(const SalvagedSettings&) const = default;
};

struct SalvagedSubmission {
  std::string draft_id;
  std::string account_id;
  std::string message_id_header;
  std::int64_t submitted_at_ms = 0;
  std::string filing_state;
  std::optional<std::string> sent_append_ref;
  std::optional<std::string> retained_blob_ref;
  bool operator==(const SalvagedSubmission&) const = default;
};

struct SalvagedSendCopy {
  std::string account_id;
  std::string draft_id;
  std::string copy_json;
  bool operator==(const SalvagedSendCopy&) const = default;
};

struct SalvagedResendJob {
  std::string draft_id;
  std::string account_id;
  std::string source_draft_id;
  std::string job_json;
  std::int64_t finished = 0;
  bool operator==(const SalvagedResendJob&) const = default;
};

// What could be read from a database that failed to open. Calendar accounts come back
// with writing disabled and settings without the rules-scope grant: both need a fresh
// consent after a recovery.
struct Salvage {
  std::vector<AccountRecord> accounts;
  std::vector<SalvagedSettings> settings;
  std::vector<CalendarAccountRecord> calendar_accounts;
  std::vector<SalvagedSubmission> submissions;
  std::vector<SalvagedSendCopy> send_copies;
  std::vector<SalvagedResendJob> resend_jobs;
  bool operator==(const Salvage&) const = default;
};

// Moves a damaged database aside in its own directory as
// <name>.corrupt-<now_ms>-<pid>, or with "-1" ... "-31" appended when that name (or it
// with "-wal" or "-shm") is taken, and its "-wal" and "-shm" companions with it. When the
// file is gone, no name is free, or a rename fails or would overwrite, every rename done
// so far is undone and `corrupt` is returned.
Result<fs::path, StoreError> quarantine_database(const fs::path& path, const StoreError& corrupt,
                                                 std::int64_t now_ms, long pid);

// Contact learning through the contact store, as `apply_delta` runs it.
ContactLearner contact_store_learner();

class SqliteMailStore final : public MailStore {
 public:
  // One failed attempt: its error and whatever could be read from the file.
  struct AttemptFailure {
    StoreError error;
    Salvage salvage;
  };

  // Retries, quarantine and completion (the maintenance connection, the sibling sweep).
  static StoreResult<std::unique_ptr<SqliteMailStore>> open_with_key(const fs::path& path,
                                                                     const StoreKey* key);
  // One attempt.
  static Result<std::unique_ptr<SqliteMailStore>, AttemptFailure> try_open(const fs::path& path,
                                                                           const StoreKey* key);
  // Never fails: a statement that cannot be prepared gives an empty list, a row that
  // cannot be read is skipped, a failing step ends that list.
  static Salvage salvage(Connection& conn);

  ~SqliteMailStore();
  SqliteMailStore(const SqliteMailStore&) = delete;
  SqliteMailStore& operator=(const SqliteMailStore&) = delete;

  // Rebuilds membership and counts once (while user_version is 0 or less).
  StoreResult<void> repair_counts_if_stale();

  // ---- operations of the store contract owned by the foundation ----
  StoreResult<WalCheckpointReport> checkpoint_wal(WalCheckpointMode mode);
  std::optional<WalMaintenance> take_over_wal_checkpointing();
  std::vector<std::string> drain_contacts_changed();
  std::vector<core::ThreadId> take_emptied_threads();
  // One write transaction on schema_meta that leaves it unchanged.
  StoreResult<void> probe_write();

  // ---- operations of the store contract on the mail data (mail_store.cpp) ----
  // Each is one call under the caller's store lock; those that write more than one
  // statement are one transaction.
  StoreResult<void> upsert_account(const AccountRecord& account);
  StoreResult<void> remove_account(const std::string& account_id);
  StoreResult<std::uint64_t> rekey_account(const std::string& from_account_id,
                                           const std::string& to_account_id,
                                           IdRederivation* ids = nullptr);
  StoreResult<std::vector<AccountRecord>> list_accounts();
  // Marks the account's contacts changed once the batch has committed and the contact
  // learner reported a change.
  StoreResult<void> apply_delta(const StoreDelta& delta,
                                const std::vector<std::pair<core::ThreadId, FtsDoc>>& fts_docs);
  StoreResult<std::optional<core::SyncCursor>> load_cursor(const std::string& account_id,
                                                           const std::string& mailbox);
  StoreResult<std::vector<std::string>> list_cursor_mailboxes(const std::string& account_id);
  StoreResult<void> resync_seen_arm(const std::string& account_id, const std::string& mailbox);
  StoreResult<void> resync_seen_extend(const std::string& account_id, const std::string& mailbox,
                                       const std::vector<std::string>& seen);
  StoreResult<std::vector<std::pair<std::string, std::vector<std::string>>>> resync_seen_load(
      const std::string& account_id);
  StoreResult<void> resync_seen_clear(const std::string& account_id, const std::string& mailbox);
  StoreResult<std::vector<ImapIndexMailbox>> imap_index_load(const std::string& account_id);
  StoreResult<void> imap_index_apply(
      const std::string& account_id, const std::string& mailbox, std::uint32_t uid_validity,
      const std::vector<std::pair<std::uint32_t, ImapIndexEntry>>& upserted,
      const std::vector<std::uint32_t>& removed_uids);
  StoreResult<void> imap_index_clear(const std::string& account_id, const std::string& mailbox);
  StoreResult<std::vector<std::pair<std::string, std::string>>> heal_empty_imap_cursors();
  StoreResult<std::vector<std::pair<std::string, core::ThreadId>>> thread_ids_for_references(
      const std::string& account_id, const std::vector<std::string>& message_id_headers);
  StoreResult<std::vector<MissingBodyRow>> list_threads_missing_messages_page(
      const std::string& account_id, const core::FolderRole& role,
      const std::optional<MissingBodyRow>& after, std::uint64_t limit);
  StoreResult<std::vector<MissingBodyRow>> list_threads_missing_messages_page_account(
      const std::string& account_id, const std::optional<MissingBodyRow>& after,
      std::uint64_t limit);
  StoreResult<std::vector<MissingBodyRow>> list_threads_missing_attach_meta_page(
      const std::string& account_id, const std::optional<MissingBodyRow>& after,
      std::uint64_t limit);
  StoreResult<std::vector<core::MessageId>> list_graph_message_ids(const std::string& account_id);
  StoreResult<bool> graph_ids_migrated(const std::string& account_id);
  StoreResult<void> migrate_graph_ids(const std::string& account_id,
                                      const std::map<std::string, std::string>& old_to_new);
  StoreResult<void> replace_account_folders(const std::string& account_id,
                                            const std::vector<FolderRecord>& folders);
  StoreResult<bool> seed_account_folders_if_absent(const std::string& account_id,
                                                   const std::vector<FolderRecord>& folders);
  StoreResult<void> record_folder_discovery(const std::string& account_id,
                                            const FolderDiscoveryOutcome& outcome);
  StoreResult<core::AccountSettings> get_settings(const std::string& account_id);
  StoreResult<core::AccountSettings> upsert_settings(const std::string& account_id,
                                                     const core::AccountSettingsPatch& patch);
  StoreResult<std::vector<core::LocalRule>> list_local_rules(const std::string& account_id);
  StoreResult<core::LocalRule> upsert_local_rule(const std::string& account_id,
                                                 const core::LocalRule& rule);
  StoreResult<bool> delete_local_rule(const std::string& account_id, std::int64_t rule_id);
  StoreResult<void> reorder_local_rules(const std::string& account_id,
                                        const std::vector<std::int64_t>& rule_ids);
  StoreResult<std::vector<std::pair<std::int64_t, core::MessageId>>> list_local_rule_runs(
      const std::string& account_id);
  StoreResult<void> record_local_rule_run(const std::string& account_id, std::int64_t rule_id,
                                          const core::MessageId& message_id);
  StoreResult<std::vector<BriefThreadHit>> search_threads_for_brief(const std::string& query,
                                                                    std::uint32_t limit);
  StoreResult<std::optional<std::string>> get_provider_cursor(const std::string& account_id,
                                                              const std::string& capability);
  StoreResult<void> set_provider_cursor(const std::string& account_id,
                                        const std::string& capability, const std::string& cursor);
  StoreResult<void> clear_provider_cursor(const std::string& account_id,
                                          const std::string& capability);
  StoreResult<std::vector<core::ThreadId>> list_thread_ids_for_folder(
      const std::string& account_id, const core::FolderRole& role);
  StoreResult<std::vector<core::ThreadId>> list_thread_ids(const std::string& account_id);
  StoreResult<std::vector<core::Message>> thread_messages(const std::string& account_id,
                                                          const core::ThreadId& thread_id);
  StoreResult<std::optional<core::Message>> stored_message(const core::MessageId& message_id);
  // Which of `message_ids` are stored (under exactly that id), in one query: a bulk
  // store asks this of a whole batch instead of reading each message.
  StoreResult<std::unordered_set<std::string>> stored_message_ids(
      const std::vector<std::string>& message_ids);
  StoreResult<std::optional<std::int64_t>> last_mail_sync_at_ms(const std::string& account_id);
  StoreResult<std::uint64_t> repair_thread_attachment_flags();
  StoreResult<bool> thread_recency_repair_pending();
  StoreResult<RecencyRepairStep> repair_thread_recency_step(std::optional<std::int64_t> after_rowid,
                                                            std::uint64_t batch_size);
  StoreResult<std::vector<core::ThreadHeader>> thread_headers(
      const std::string& account_id, const std::vector<core::ThreadId>& thread_ids);
  StoreResult<bool> set_message_starred(const std::string& account_id,
                                        const core::MessageId& message_id, bool starred);
  StoreResult<RowsRemoved> remove_discarded_draft_rows(
      const std::string& account_id, const std::vector<core::MessageId>& message_ids);
  StoreResult<
      std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
  message_attachment_refs(const std::string& account_id, const core::MessageId& message_id);

  // ---- operations of the store contract on the side records (side_store.cpp) ----
  // Send journal (every intent and state change durable once it returns), saved copies and
  // resend jobs.
  StoreResult<std::optional<SendSubmissionRecord>> get_submission(const std::string& draft_id);
  StoreResult<SendIntentRecorded> record_send_intent(const SendSubmissionRecord& record);
  StoreResult<void> mark_submission_accepted(const std::string& draft_id,
                                             const std::string& retained_ref);
  StoreResult<void> mark_filed(const std::string& draft_id,
                               const std::optional<std::string>& sent_append_ref);
  StoreResult<void> mark_filing_failed(const std::string& draft_id);
  StoreResult<void> clear_retained_blob(const std::string& draft_id);
  StoreResult<void> release_send_intent(const std::string& draft_id);
  StoreResult<std::vector<SendSubmissionRecord>> list_submissions_needing_work(
      const std::string& account_id);
  StoreResult<void> save_send_copy(const std::string& account_id, const std::string& draft_id,
                                   const std::optional<SavedSendCopy>& copy);
  StoreResult<std::optional<SavedSendCopy>> get_send_copy(const std::string& account_id,
                                                          const std::string& draft_id);
  StoreResult<void> enqueue_resend(const ResendJob& job);
  StoreResult<std::vector<ResendJob>> pending_resends(const std::string& account_id);
  StoreResult<void> fail_resend(const std::string& account_id, const std::string& draft_id,
                                const std::string& reason);
  StoreResult<void> finish_resend(const std::string& account_id, const std::string& draft_id);
  // Calendar accounts and events.
  StoreResult<void> upsert_calendar_account(const CalendarAccountRecord& account);
  StoreResult<std::vector<CalendarAccountRecord>> list_calendar_accounts();
  StoreResult<std::optional<CalendarAccountRecord>> get_calendar_account(
      const std::string& account_id);
  StoreResult<void> remove_calendar_account(const std::string& account_id);
  StoreResult<void> upsert_calendar_event(const CalendarEventRecord& event);
  StoreResult<std::optional<CalendarEventRecord>> get_calendar_event(const std::string& account_id,
                                                                     const std::string& event_id);
  StoreResult<std::vector<CalendarEventRecord>> list_calendar_events(
      const std::optional<std::string>& account_id, std::optional<std::int64_t> since_ms,
      std::optional<std::int64_t> until_ms);
  StoreResult<void> delete_calendar_event(const std::string& account_id,
                                          const std::string& event_id);
  StoreResult<std::uint64_t> sweep_calendar_events_before(const std::string& account_id,
                                                          std::int64_t cutoff_ms);
  // Contacts; a committed change marks the account in the contacts-changed set.
  StoreResult<void> upsert_contact(const core::Contact& contact);
  StoreResult<std::optional<core::Contact>> get_contact_by_email(const std::string& account_id,
                                                                 const std::string& email);
  StoreResult<std::vector<core::Contact>> list_contacts(const std::string& account_id,
                                                        std::uint32_t limit);
  StoreResult<std::vector<core::Contact>> search_contacts(
      const std::optional<std::string>& account_id, const std::string& query,
      std::uint32_t limit);
  StoreResult<bool> delete_contact(const std::string& account_id, const std::string& contact_id);
  // Local search, message timeline and sent-mail evidence; they read the wall clock.
  StoreResult<LocalSearchOutcome> search_local(const LocalSearchRequest& request);
  StoreResult<core::MessageTimeline> message_timeline(const std::string& account_id,
                                                      const std::string& message_id);
  StoreResult<core::MessageEvidence> query_evidence(const std::string& account_id,
                                                    const core::EvidenceQuery& query);

  // How `apply_delta` learns contacts from a batch's messages, inside the batch's
  // transaction: the contact store's `learn_contacts_from_messages_tx` over the whole batch
  // unless replaced (a test seam, called message by message; an empty learner learns
  // nothing).
  void set_contact_learner(ContactLearner learner) {
    contact_learner_ = std::move(learner);
    own_learner_ = false;
  }

  // The recovery report of this open, handed out once.
  std::optional<MailStoreRecovery> take_recovery();
  void mark_contacts_dirty(std::string account_id);

  // The main connection, for the store's own modules.
  Connection& connection() { return conn_; }
  bool has_wal_maintenance() const { return wal_.has_value(); }
  // A handle on the checkpoint connection (sharing it), for a bulk writer that folds the
  // log beside its own commits; none when the store has no such connection.
  std::optional<WalMaintenance> wal_maintenance() const { return wal_; }

  // Test seam for the pauses between attempts (blocking sleeps by default).
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  static void set_sleeper_for_testing(Sleeper sleeper);

 private:
  explicit SqliteMailStore(Connection conn) : conn_(std::move(conn)) {}

  std::optional<MailStoreRecovery> recovery_;
  Connection conn_;
  std::unordered_set<std::string> contacts_changed_;
  std::vector<core::ThreadId> emptied_threads_;  // of the last apply_delta
  std::optional<WalMaintenance> wal_;
  // Once checkpointing is handed over: folds what the batches write beside them. Declared
  // after the connections so that a fold in progress ends before they close.
  std::optional<LogFolder> folder_;
  ContactLearner contact_learner_ = contact_store_learner();
  bool own_learner_ = true;
};

}  // namespace orlin::store
