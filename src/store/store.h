#pragma once
// The vocabulary of the local store: its one error type with the exact texts every layer
// above reports, the record types the store foundation reads and writes itself, and the
// `MailStore` contract.
//
// Every store operation is synchronous and runs on the caller's thread; one thread at a
// time uses a store (the store writer's lock). Nothing here is shared between threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contacts.h"
#include "core/evidence.h"
#include "core/provider/cursor.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "core/rules/local_rule.h"
#include "core/settings/account_settings.h"

namespace orlin::store {

// Why a store key could not be used.
enum class KeyClass { Missing, Rejected };

// "key-missing" / "key-rejected".
std::string_view key_class_name(KeyClass c);
// The sentence shown after the class name.
std::string_view key_class_message(KeyClass c);

// The one error of every store operation. `kind` decides the display text; only the
// fields its kind names are meaningful.
struct StoreError {
  enum class Kind {
    Open,
    Schema,
    SchemaTooNew,
    Sqlite,
    Serde,
    Corrupt,
    Unavailable,
    KeyUnavailable,
    NotFound,
    Conflict,
  };

  Kind kind = Kind::Open;
  // The text of the one-text kinds; the `message` of Unavailable.
  std::string text;
  // Unavailable: "busy", "ioerr", "full", "cantopen" or "backup".
  std::string unavailable_class;
  // SchemaTooNew.
  std::int64_t found = 0;
  std::int64_t expected = 0;
  // KeyUnavailable.
  KeyClass key_class = KeyClass::Missing;

  static StoreError open(std::string t) { return single(Kind::Open, std::move(t)); }
  static StoreError schema(std::string t) { return single(Kind::Schema, std::move(t)); }
  static StoreError schema_too_new(std::int64_t found, std::int64_t expected);
  static StoreError sqlite(std::string t) { return single(Kind::Sqlite, std::move(t)); }
  static StoreError serde(std::string t) { return single(Kind::Serde, std::move(t)); }
  static StoreError corrupt(std::string t) { return single(Kind::Corrupt, std::move(t)); }
  static StoreError unavailable(std::string cls, std::string message);
  static StoreError key_unavailable(KeyClass c);
  static StoreError not_found(std::string t) { return single(Kind::NotFound, std::move(t)); }
  static StoreError conflict(std::string t) { return single(Kind::Conflict, std::move(t)); }

  // What the host and the logs see, e.g. "failed to open store: ...".
  std::string display() const;
  // The derived debug form: `Open("...")`, `SchemaTooNew { found: 14, expected: 13 }`,
  // `Unavailable { class: "busy", message: "..." }`, `KeyUnavailable { class: Rejected }`.
  std::string debug() const;
  // True only for a Schema error whose text is exactly the reserved "no WAL" text.
  bool is_wal_unsupported() const;

  bool operator==(const StoreError&) const = default;

 private:
  static StoreError single(Kind k, std::string t) {
    StoreError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// The reserved text of a store that runs without a write-ahead log.
inline constexpr std::string_view kWalUnsupportedText = "checkpoint_wal: this store has no WAL";

// ---- records the foundation itself reads and writes ----

// What an open that quarantined a corrupt database reports once.
struct MailStoreRecovery {
  std::string quarantined_to;  // the full path the corrupt file was moved to
  std::string reason;          // display text of the Corrupt error
  bool operator==(const MailStoreRecovery&) const = default;
};

// One row of `engine_account`.
struct AccountRecord {
  std::string account_id;
  std::string email;
  std::optional<std::string> display_name;
  std::int64_t created_at_ms = 0;
  bool operator==(const AccountRecord&) const = default;
};

// How an account derives its own message and thread identifiers from texts of its mail
// (IMAP: a hash over the account identifier and a Message-ID or a thread root), so that a
// re-key can give the moved rows the identifiers the target account derives itself, and
// the target's next sync finds them instead of storing each message a second time. The
// store offers its stored Message-ID, In-Reply-To and reference header values, each also
// without one enclosing pair of angle brackets, and `texts`; an identifier none of them
// derives keeps its text.
struct IdRederivation {
  std::string prefix;  // the identifiers derived this way begin with it
  std::function<std::string(std::string_view account, std::string_view text)> message_id;
  std::function<std::string(std::string_view account, std::string_view text)> thread_id;
  std::vector<std::string> texts;
  // Filled by the re-key: each renamed identifier without the prefix (and without a
  // sibling suffix), old to new, for the records kept outside this store.
  std::map<std::string, std::string> renamed;
};

// One row of `calendar_accounts`.
struct CalendarAccountRecord {
  std::string account_id;
  std::string provider;
  bool write_enabled = false;
  std::string config_json = "{}";
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::int64_t created_at_ms = 0;
  bool operator==(const CalendarAccountRecord&) const = default;
};

enum class WalCheckpointMode { Passive, Truncate };

struct WalCheckpointReport {
  WalCheckpointMode mode = WalCheckpointMode::Passive;
  bool busy = false;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
  // Size of the "-wal" file after the checkpoint: 0 when it does not exist, none when the
  // connection has no file name.
  std::optional<std::uint64_t> wal_bytes;
  bool operator==(const WalCheckpointReport&) const = default;
};

class WalMaintenance;
class SqliteMailStore;

// ---- records of the mail data and side records ----
// Declared here so that the contract below is complete; each is defined with the
// operations that read and write it.
struct StoreDelta;
struct FtsDoc;
struct ImapIndexMailbox;
struct ImapIndexEntry;
struct MissingBodyRow;
struct FolderRecord;
struct FolderDiscoveryOutcome;
using core::AccountSettings;
using core::AccountSettingsPatch;
using core::LocalRule;
struct BriefThreadHit;
struct RecencyRepairStep;
struct RowsRemoved;
struct CalendarEventRecord;
using core::Contact;
struct SendSubmissionRecord;
struct SendIntentRecorded;
struct SavedSendCopy;
struct ResendJob;
struct LocalSearchRequest;
struct LocalSearchOutcome;
using core::EvidenceQuery;
using core::MessageEvidence;
using core::MessageTimeline;

template <class T>
using StoreResult = Result<T, StoreError>;

// ---- JSON text columns ----

// A JSON failure as a store error: Serde with the reader's text.
StoreError serde_err(const core::json::Error& e);

// The compact JSON text of a value for a TEXT column. Writing through the one JSON writer
// cannot fail, so this never returns Serde today; it keeps the column writers' signature
// for values whose serialisation can.
template <class T>
StoreResult<std::string> to_json(const T& value) requires requires(core::json::Writer& w) {
  core::write_json(w, value);
}
{ return core::to_json(value); }

// None stays none (stored as SQL NULL, never the text "null"); an address becomes its text.
StoreResult<std::optional<std::string>> opt_json(const std::optional<core::EmailAddress>& v);

// The store contract, in the order the implementation declares it. The caller holds
// exclusive access to the store for every call.
class MailStore {
 public:
  virtual ~MailStore() = default;

  // Opens the database at `path` with the installed process key (none when no key was
  // installed): retries transient failures, quarantines a corrupt file and salvages what it
  // can into a fresh one. Defined with SqliteMailStore.
  static StoreResult<std::unique_ptr<SqliteMailStore>> open(const std::filesystem::path& path);

  virtual StoreResult<WalCheckpointReport> checkpoint_wal(WalCheckpointMode mode) = 0;
  virtual std::optional<WalMaintenance> take_over_wal_checkpointing() = 0;

  virtual StoreResult<void> upsert_account(const AccountRecord& account) = 0;
  virtual StoreResult<void> remove_account(const std::string& account_id) = 0;
  // With `ids`, identifiers the source derived are re-derived for the target.
  virtual StoreResult<std::uint64_t> rekey_account(const std::string& from_account_id,
                                                   const std::string& to_account_id,
                                                   IdRederivation* ids = nullptr) = 0;
  virtual StoreResult<std::vector<AccountRecord>> list_accounts() = 0;
  virtual StoreResult<void> apply_delta(
      const StoreDelta& delta, const std::vector<std::pair<core::ThreadId, FtsDoc>>& fts_docs) = 0;
  virtual StoreResult<std::optional<core::SyncCursor>> load_cursor(const std::string& account_id,
                                                                   const std::string& mailbox) = 0;
  virtual StoreResult<std::vector<std::string>> list_cursor_mailboxes(
      const std::string& account_id) = 0;
  virtual StoreResult<void> resync_seen_arm(const std::string& account_id,
                                            const std::string& mailbox) = 0;
  virtual StoreResult<void> resync_seen_extend(const std::string& account_id,
                                               const std::string& mailbox,
                                               const std::vector<std::string>& seen) = 0;
  virtual StoreResult<std::vector<std::pair<std::string, std::vector<std::string>>>>
  resync_seen_load(const std::string& account_id) = 0;
  virtual StoreResult<void> resync_seen_clear(const std::string& account_id,
                                              const std::string& mailbox) = 0;
  virtual StoreResult<std::vector<ImapIndexMailbox>> imap_index_load(
      const std::string& account_id) = 0;
  virtual StoreResult<void> imap_index_apply(
      const std::string& account_id, const std::string& mailbox, std::uint32_t uid_validity,
      const std::vector<std::pair<std::uint32_t, ImapIndexEntry>>& upserted,
      const std::vector<std::uint32_t>& removed_uids) = 0;
  virtual StoreResult<void> imap_index_clear(const std::string& account_id,
                                             const std::string& mailbox) = 0;
  virtual StoreResult<std::vector<std::pair<std::string, std::string>>>
  heal_empty_imap_cursors() = 0;
  virtual StoreResult<std::vector<std::pair<std::string, core::ThreadId>>>
  thread_ids_for_references(const std::string& account_id,
                            const std::vector<std::string>& message_id_headers) = 0;
  virtual StoreResult<std::vector<MissingBodyRow>> list_threads_missing_messages_page(
      const std::string& account_id, const core::FolderRole& role,
      const std::optional<MissingBodyRow>& after, std::uint64_t limit) = 0;
  virtual StoreResult<std::vector<MissingBodyRow>> list_threads_missing_messages_page_account(
      const std::string& account_id, const std::optional<MissingBodyRow>& after,
      std::uint64_t limit) = 0;
  virtual StoreResult<std::vector<MissingBodyRow>> list_threads_missing_attach_meta_page(
      const std::string& account_id, const std::optional<MissingBodyRow>& after,
      std::uint64_t limit) = 0;
  virtual StoreResult<std::vector<core::MessageId>> list_graph_message_ids(
      const std::string& account_id) = 0;
  virtual StoreResult<bool> graph_ids_migrated(const std::string& account_id) = 0;
  virtual StoreResult<void> migrate_graph_ids(
      const std::string& account_id, const std::map<std::string, std::string>& old_to_new) = 0;
  virtual StoreResult<void> replace_account_folders(const std::string& account_id,
                                                    const std::vector<FolderRecord>& folders) = 0;
  virtual StoreResult<bool> seed_account_folders_if_absent(
      const std::string& account_id, const std::vector<FolderRecord>& folders) = 0;
  virtual StoreResult<void> record_folder_discovery(const std::string& account_id,
                                                    const FolderDiscoveryOutcome& outcome) = 0;
  virtual StoreResult<AccountSettings> get_settings(const std::string& account_id) = 0;
  virtual StoreResult<AccountSettings> upsert_settings(const std::string& account_id,
                                                       const AccountSettingsPatch& patch) = 0;
  virtual StoreResult<std::vector<LocalRule>> list_local_rules(const std::string& account_id) = 0;
  virtual StoreResult<LocalRule> upsert_local_rule(const std::string& account_id,
                                                   const LocalRule& rule) = 0;
  virtual StoreResult<bool> delete_local_rule(const std::string& account_id,
                                              std::int64_t rule_id) = 0;
  virtual StoreResult<void> reorder_local_rules(const std::string& account_id,
                                                const std::vector<std::int64_t>& rule_ids) = 0;
  virtual StoreResult<std::vector<std::pair<std::int64_t, core::MessageId>>> list_local_rule_runs(
      const std::string& account_id) = 0;
  virtual StoreResult<void> record_local_rule_run(const std::string& account_id,
                                                  std::int64_t rule_id,
                                                  const core::MessageId& message_id) = 0;
  virtual StoreResult<void> upsert_calendar_account(const CalendarAccountRecord& account) = 0;
  virtual StoreResult<std::vector<CalendarAccountRecord>> list_calendar_accounts() = 0;
  virtual StoreResult<std::optional<CalendarAccountRecord>> get_calendar_account(
      const std::string& account_id) = 0;
  virtual StoreResult<void> remove_calendar_account(const std::string& account_id) = 0;
  virtual StoreResult<void> upsert_calendar_event(const CalendarEventRecord& event) = 0;
  virtual StoreResult<std::optional<CalendarEventRecord>> get_calendar_event(
      const std::string& account_id, const std::string& event_id) = 0;
  virtual StoreResult<std::vector<CalendarEventRecord>> list_calendar_events(
      const std::optional<std::string>& account_id, std::optional<std::int64_t> since_ms,
      std::optional<std::int64_t> until_ms) = 0;
  virtual StoreResult<void> delete_calendar_event(const std::string& account_id,
                                                  const std::string& event_id) = 0;
  virtual StoreResult<std::vector<BriefThreadHit>> search_threads_for_brief(
      const std::string& query, std::uint32_t limit) = 0;
  virtual StoreResult<void> upsert_contact(const Contact& contact) = 0;
  virtual StoreResult<std::optional<std::string>> get_provider_cursor(
      const std::string& account_id, const std::string& capability) = 0;
  virtual StoreResult<void> set_provider_cursor(const std::string& account_id,
                                                const std::string& capability,
                                                const std::string& cursor) = 0;
  virtual StoreResult<void> clear_provider_cursor(const std::string& account_id,
                                                  const std::string& capability) = 0;
  virtual StoreResult<bool> delete_contact(const std::string& account_id,
                                           const std::string& contact_id) = 0;
  virtual StoreResult<std::vector<Contact>> search_contacts(
      const std::optional<std::string>& account_id, const std::string& query,
      std::uint32_t limit) = 0;
  virtual StoreResult<std::optional<Contact>> get_contact_by_email(const std::string& account_id,
                                                                   const std::string& email) = 0;
  virtual StoreResult<std::vector<Contact>> list_contacts(const std::string& account_id,
                                                          std::uint32_t limit) = 0;
  virtual std::vector<std::string> drain_contacts_changed() = 0;
  // The threads the last `apply_delta` deleted because it took their last message (removed
  // on the server, or moved under another thread) and counted none left; handed over once,
  // so that the batch's writer can tell the host. Default: none.
  virtual std::vector<core::ThreadId> take_emptied_threads() { return {}; }
  virtual StoreResult<std::vector<core::ThreadId>> list_thread_ids_for_folder(
      const std::string& account_id, const core::FolderRole& role) = 0;
  virtual StoreResult<std::vector<core::ThreadId>> list_thread_ids(
      const std::string& account_id) = 0;
  virtual StoreResult<std::vector<core::Message>> thread_messages(
      const std::string& account_id, const core::ThreadId& thread_id) = 0;
  virtual StoreResult<std::optional<core::Message>> stored_message(
      const core::MessageId& message_id) = 0;
  virtual StoreResult<std::optional<std::int64_t>> last_mail_sync_at_ms(
      const std::string& account_id) = 0;
  virtual StoreResult<std::uint64_t> repair_thread_attachment_flags() = 0;
  virtual StoreResult<bool> thread_recency_repair_pending() = 0;
  virtual StoreResult<RecencyRepairStep> repair_thread_recency_step(
      std::optional<std::int64_t> after_rowid, std::uint64_t batch_size) = 0;
  virtual StoreResult<std::vector<core::ThreadHeader>> thread_headers(
      const std::string& account_id, const std::vector<core::ThreadId>& thread_ids) = 0;
  virtual StoreResult<bool> set_message_starred(const std::string& account_id,
                                                const core::MessageId& message_id,
                                                bool starred) = 0;
  virtual StoreResult<RowsRemoved> remove_discarded_draft_rows(
      const std::string& account_id, const std::vector<core::MessageId>& message_ids) = 0;
  virtual StoreResult<void> mark_filed(const std::string& draft_id,
                                       const std::optional<std::string>& sent_append_ref) = 0;
  virtual StoreResult<SendIntentRecorded> record_send_intent(
      const SendSubmissionRecord& record) = 0;
  virtual StoreResult<std::optional<SendSubmissionRecord>> get_submission(
      const std::string& draft_id) = 0;
  virtual StoreResult<void> save_send_copy(const std::string& account_id,
                                           const std::string& draft_id,
                                           const std::optional<SavedSendCopy>& copy) = 0;
  virtual StoreResult<std::optional<SavedSendCopy>> get_send_copy(const std::string& account_id,
                                                                  const std::string& draft_id) = 0;
  virtual StoreResult<void> enqueue_resend(const ResendJob& job) = 0;
  virtual StoreResult<std::vector<ResendJob>> pending_resends(const std::string& account_id) = 0;
  virtual StoreResult<void> fail_resend(const std::string& account_id, const std::string& draft_id,
                                        const std::string& reason) = 0;
  virtual StoreResult<void> finish_resend(const std::string& account_id,
                                          const std::string& draft_id) = 0;
  virtual StoreResult<void> release_send_intent(const std::string& draft_id) = 0;
  virtual StoreResult<void> mark_submission_accepted(const std::string& draft_id,
                                                     const std::string& retained_ref) = 0;
  virtual StoreResult<void> mark_filing_failed(const std::string& draft_id) = 0;
  virtual StoreResult<void> clear_retained_blob(const std::string& draft_id) = 0;
  virtual StoreResult<std::vector<SendSubmissionRecord>> list_submissions_needing_work(
      const std::string& account_id) = 0;
  virtual StoreResult<void> probe_write() = 0;
  virtual StoreResult<
      std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
  message_attachment_refs(const std::string& account_id, const core::MessageId& message_id) = 0;
  virtual StoreResult<LocalSearchOutcome> search_local(const LocalSearchRequest& request) = 0;
  virtual StoreResult<MessageEvidence> query_evidence(const std::string& account_id,
                                                      const EvidenceQuery& query) = 0;
  virtual StoreResult<MessageTimeline> message_timeline(const std::string& account_id,
                                                        const std::string& message_id) = 0;
};

// Removal of calendar events that ended before a cutoff; implemented by the store too.
class CalendarEventSweep {
 public:
  virtual ~CalendarEventSweep() = default;
  virtual StoreResult<std::uint64_t> sweep_calendar_events_before(const std::string& account_id,
                                                                  std::int64_t cutoff_ms) = 0;
};

}  // namespace orlin::store
