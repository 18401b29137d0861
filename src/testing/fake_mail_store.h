/*
 * Scripts and observes a whole store interface through plain strings: an operation's method name
 * ties together its queued answers, its queued failures and its recorded calls. Answers and
 * argument tuples are type-erased in std::any, so one map and one list serve operations with very
 * different signatures, and whoever takes a value out must name its exact type again. A test
 * queues answers, failures and the hook before the code under test makes the matching calls, then
 * reads the record once those calls are done. Test controls and store operations meet in the same
 * private queues, guarded by one mutex.
 */
#pragma once
// A `MailStore` for tests of everything above the store: it records every call (operation
// name, its first identifier argument, and copies of all arguments), answers each call with
// the next answer queued for its operation (a default success when none is queued), and
// fails on demand (`fail_next`). It keeps no mail of its own; the one piece of state it
// models is the contacts-changed set, which `drain_contacts_changed` empties.
//
// Thread-safe: store jobs call it from blocking-pool threads while the test thread queues
// answers and reads the record. `on_call` runs before every call, outside the fake's lock;
// a test uses it to block a call, to watch for overlapping calls, or to throw (an
// abnormal end of a store job).

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/contacts.h"
#include "core/evidence.h"
#include "core/provider/cursor.h"
#include "core/provider/model.h"
#include "core/rules/local_rule.h"
#include "core/settings/account_settings.h"
#include "store/calendar_store.h"
#include "store/local_search.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"
#include "store/resend_jobs.h"
#include "store/send_journal.h"
#include "store/store.h"
#include "store/wal.h"

namespace orlin::testing {

// A write has no effect on later reads, because no field here holds accounts, messages or
// settings: after `upsert_account`, `list_accounts` still answers only what the test queued. No
// two store operations below share a name, so the name alone settles which return type a queued
// answer must have. Adding an overload to the contract would break that.
class FakeMailStore final : public store::MailStore {
 public:
  // One recorded call. It owns its data, since most operations take references that may be gone by
  // the time the test looks at the record.
  struct Call {
    std::string op;   // the operation's name, e.g. "get_settings"
    std::string key;  // its first argument when that is an identifier, else empty
    // std::any accepts only copy-constructible types, so an operation with a move-only argument
    // could not be recorded this way.
    std::any args;    // std::tuple of copies of all arguments, in order
  };

  // ---- test controls ----

  // Queues the answer of the next unanswered call of `op`; `answer` must have exactly the
  // operation's return type (e.g. store::StoreResult<std::vector<store::AccountRecord>>).
  template <class R>
  void answer(std::string_view op, R answer) {
    // The scope of the lock covers the map lookup as well as the append, because a first answer
    // for an operation inserts a new map node while store jobs may be searching the same map.
    std::lock_guard lock(mutex_);
    // The any holds exactly R, and taking it out does no conversion: a bare vector queued for
    // `list_accounts` is not a StoreResult of that vector. Answers line up in a deque, so two
    // queued for one operation serve its next two calls in that order. The key is built as a
    // std::string because operator[] cannot insert from a string_view.
    answers_[std::string(op)].emplace_back(std::move(answer));
  }
  // The next call of `op` fails with `error` (before any queued answer is used).
  void fail_next(std::string_view op, store::StoreError error);
  // The next call of any operation that can fail fails with `error`.
  void fail_next(store::StoreError error);
  // Runs before every call with the operation's name.
  void set_on_call(std::function<void(std::string_view op)> hook);
  // Accounts whose contacts changed, as another writer would have marked them.
  void mark_contacts_changed(std::string account_id);

  // Returned by value: the record can grow on another thread, and growth of the vector would
  // invalidate any reference into it.
  std::vector<Call> calls() const;
  // The names of the calls, in order.
  std::vector<std::string> ops() const;
  // How many calls of `op` were made.
  std::size_t count(std::string_view op) const;
  // The argument tuple of the n-th call (0-based) of `op`; the test names the types.
  template <class... A>
  std::tuple<A...> args_of(std::string_view op, std::size_t n = 0) const {
    // Held until the tuple has been copied out, so the record cannot be reallocated during the
    // cast. If the cast throws, the guard still releases the mutex.
    std::lock_guard lock(mutex_);
    std::size_t seen = 0;
    // Counts only calls with a matching name. With the record get_settings, list_accounts,
    // get_settings and n = 1, the first match compares 0 with 1 and raises `seen` to 1, the second
    // entry is skipped, and the third matches and is returned.
    for (const auto& c : calls_) {
      if (c.op != op) continue;
      // The named types must equal the recorded ones exactly: asking for int where a std::uint32_t
      // was recorded throws std::bad_any_cast instead of converting.
      if (seen++ == n) return std::any_cast<std::tuple<A...>>(c.args);
    }
    // With n or fewer calls recorded, the result is a tuple of default values, which looks the
    // same as a call made with empty arguments. Check `count` first when the difference matters.
    // Each named type must be default-constructible for this line to compile.
    return {};
  }
  // Being const, it can look at the marked accounts without emptying them, unlike
  // `drain_contacts_changed`, so a test can check the marks and still let the code under test
  // drain them.
  std::vector<std::string> pending_contacts_changed() const;

  // ---- the store contract ----
  store::StoreResult<store::WalCheckpointReport> checkpoint_wal(
      store::WalCheckpointMode mode) override;
  // Returns a bare optional, so it has no way to carry a StoreError to the caller. An answer
  // queued for it must be the optional itself, not a StoreResult around one.
  std::optional<store::WalMaintenance> take_over_wal_checkpointing() override;
  store::StoreResult<void> upsert_account(const store::AccountRecord& account) override;
  store::StoreResult<void> remove_account(const std::string& account_id) override;
  // Default arguments are chosen by the static type of the object: a call through a `MailStore`
  // reference uses the default declared there, and this one applies only to calls made directly on
  // the fake.
  store::StoreResult<std::uint64_t> rekey_account(const std::string& from_account_id,
                                                  const std::string& to_account_id,
                                                  store::IdRederivation* ids = nullptr) override;
  store::StoreResult<std::vector<store::AccountRecord>> list_accounts() override;
  store::StoreResult<void> apply_delta(
      const store::StoreDelta& delta,
      const std::vector<std::pair<core::ThreadId, store::FtsDoc>>& fts_docs) override;
  // Three outcomes can be queued: an error, a success without a cursor, and a success with one.
  // The empty optional is a success, so it exercises a different path in the caller than a failure
  // does.
  store::StoreResult<std::optional<core::SyncCursor>> load_cursor(
      const std::string& account_id, const std::string& mailbox) override;
  store::StoreResult<std::vector<std::string>> list_cursor_mailboxes(
      const std::string& account_id) override;
  // The four resync_seen operations are not connected here: values passed to `resync_seen_extend`
  // do not come back from `resync_seen_load`. A test of an interrupted resync queues the loaded
  // list itself and checks the extend calls in the record.
  store::StoreResult<void> resync_seen_arm(const std::string& account_id,
                                           const std::string& mailbox) override;
  store::StoreResult<void> resync_seen_extend(const std::string& account_id,
                                              const std::string& mailbox,
                                              const std::vector<std::string>& seen) override;
  store::StoreResult<std::vector<std::pair<std::string, std::vector<std::string>>>>
  resync_seen_load(const std::string& account_id) override;
  store::StoreResult<void> resync_seen_clear(const std::string& account_id,
                                             const std::string& mailbox) override;
  store::StoreResult<std::vector<store::ImapIndexMailbox>> imap_index_load(
      const std::string& account_id) override;
  store::StoreResult<void> imap_index_apply(
      const std::string& account_id, const std::string& mailbox, std::uint32_t uid_validity,
      const std::vector<std::pair<std::uint32_t, store::ImapIndexEntry>>& upserted,
      const std::vector<std::uint32_t>& removed_uids) override;
  store::StoreResult<void> imap_index_clear(const std::string& account_id,
                                            const std::string& mailbox) override;
  store::StoreResult<std::vector<std::pair<std::string, std::string>>> heal_empty_imap_cursors()
      override;
  store::StoreResult<std::vector<std::pair<std::string, core::ThreadId>>> thread_ids_for_references(
      const std::string& account_id, const std::vector<std::string>& message_id_headers) override;
  // `after` has the type of a result row, so the last row of one page can serve as the start of
  // the next, and nullopt asks for the first page. Queue one answer per expected page, for example
  // two rows and then an empty vector. The fake does not trim a queued page to `limit`.
  store::StoreResult<std::vector<store::MissingBodyRow>> list_threads_missing_messages_page(
      const std::string& account_id, const core::FolderRole& role,
      const std::optional<store::MissingBodyRow>& after, std::uint64_t limit) override;
  store::StoreResult<std::vector<store::MissingBodyRow>> list_threads_missing_messages_page_account(
      const std::string& account_id, const std::optional<store::MissingBodyRow>& after,
      std::uint64_t limit) override;
  store::StoreResult<std::vector<store::MissingBodyRow>> list_threads_missing_attach_meta_page(
      const std::string& account_id, const std::optional<store::MissingBodyRow>& after,
      std::uint64_t limit) override;
  store::StoreResult<std::vector<core::MessageId>> list_graph_message_ids(
      const std::string& account_id) override;
  // A false here is a successful answer and takes a different path from a StoreError; queue a
  // StoreResult<bool> for either value.
  store::StoreResult<bool> graph_ids_migrated(const std::string& account_id) override;
  store::StoreResult<void> migrate_graph_ids(
      const std::string& account_id, const std::map<std::string, std::string>& old_to_new) override;
  store::StoreResult<void> replace_account_folders(
      const std::string& account_id, const std::vector<store::FolderRecord>& folders) override;
  store::StoreResult<bool> seed_account_folders_if_absent(
      const std::string& account_id, const std::vector<store::FolderRecord>& folders) override;
  store::StoreResult<void> record_folder_discovery(
      const std::string& account_id, const store::FolderDiscoveryOutcome& outcome) override;
  store::StoreResult<core::AccountSettings> get_settings(const std::string& account_id) override;
  // The patch is only recorded, not merged into anything. A caller that goes on to use the
  // returned settings needs them queued in their patched form.
  store::StoreResult<core::AccountSettings> upsert_settings(
      const std::string& account_id, const core::AccountSettingsPatch& patch) override;
  store::StoreResult<std::vector<core::LocalRule>> list_local_rules(
      const std::string& account_id) override;
  // The rule passed in is not echoed back. If the caller relies on the returned rule, for instance
  // on its id, queue the complete rule.
  store::StoreResult<core::LocalRule> upsert_local_rule(const std::string& account_id,
                                                        const core::LocalRule& rule) override;
  store::StoreResult<bool> delete_local_rule(const std::string& account_id,
                                             std::int64_t rule_id) override;
  store::StoreResult<void> reorder_local_rules(const std::string& account_id,
                                               const std::vector<std::int64_t>& rule_ids) override;
  store::StoreResult<std::vector<std::pair<std::int64_t, core::MessageId>>> list_local_rule_runs(
      const std::string& account_id) override;
  store::StoreResult<void> record_local_rule_run(const std::string& account_id,
                                                 std::int64_t rule_id,
                                                 const core::MessageId& message_id) override;
  store::StoreResult<void> upsert_calendar_account(
      const store::CalendarAccountRecord& account) override;
  store::StoreResult<std::vector<store::CalendarAccountRecord>> list_calendar_accounts() override;
  store::StoreResult<std::optional<store::CalendarAccountRecord>> get_calendar_account(
      const std::string& account_id) override;
  store::StoreResult<void> remove_calendar_account(const std::string& account_id) override;
  store::StoreResult<void> upsert_calendar_event(const store::CalendarEventRecord& event) override;
  store::StoreResult<std::optional<store::CalendarEventRecord>> get_calendar_event(
      const std::string& account_id, const std::string& event_id) override;
  // The account and both time bounds are independently optional, and the record keeps them as
  // optionals: read them with `args_of<std::optional<std::string>, std::optional<std::int64_t>,
  // std::optional<std::int64_t>>`, not with the plain types.
  store::StoreResult<std::vector<store::CalendarEventRecord>> list_calendar_events(
      const std::optional<std::string>& account_id, std::optional<std::int64_t> since_ms,
      std::optional<std::int64_t> until_ms) override;
  store::StoreResult<void> delete_calendar_event(const std::string& account_id,
                                                 const std::string& event_id) override;
  store::StoreResult<std::vector<store::BriefThreadHit>> search_threads_for_brief(
      const std::string& query, std::uint32_t limit) override;
  store::StoreResult<void> upsert_contact(const core::Contact& contact) override;
  store::StoreResult<std::optional<std::string>> get_provider_cursor(
      const std::string& account_id, const std::string& capability) override;
  store::StoreResult<void> set_provider_cursor(const std::string& account_id,
                                               const std::string& capability,
                                               const std::string& cursor) override;
  store::StoreResult<void> clear_provider_cursor(const std::string& account_id,
                                                 const std::string& capability) override;
  store::StoreResult<bool> delete_contact(const std::string& account_id,
                                          const std::string& contact_id) override;
  store::StoreResult<std::vector<core::Contact>> search_contacts(
      const std::optional<std::string>& account_id, const std::string& query,
      std::uint32_t limit) override;
  store::StoreResult<std::optional<core::Contact>> get_contact_by_email(
      const std::string& account_id, const std::string& email) override;
  store::StoreResult<std::vector<core::Contact>> list_contacts(const std::string& account_id,
                                                               std::uint32_t limit) override;
  store::StoreResult<std::vector<core::ThreadId>> list_thread_ids_for_folder(
      const std::string& account_id, const core::FolderRole& role) override;
  store::StoreResult<std::vector<core::ThreadId>> list_thread_ids(
      const std::string& account_id) override;
  store::StoreResult<std::vector<core::Message>> thread_messages(
      const std::string& account_id, const core::ThreadId& thread_id) override;
  store::StoreResult<std::optional<core::Message>> stored_message(
      const core::MessageId& message_id) override;
  store::StoreResult<std::optional<std::int64_t>> last_mail_sync_at_ms(
      const std::string& account_id) override;
  store::StoreResult<std::uint64_t> repair_thread_attachment_flags() override;
  store::StoreResult<bool> thread_recency_repair_pending() override;
  // Meant to be called repeatedly, with nullopt for the first batch. A test of the whole loop
  // queues one step result per batch, and the last one has to be a step at which the caller stops.
  store::StoreResult<store::RecencyRepairStep> repair_thread_recency_step(
      std::optional<std::int64_t> after_rowid, std::uint64_t batch_size) override;
  store::StoreResult<std::vector<core::ThreadHeader>> thread_headers(
      const std::string& account_id, const std::vector<core::ThreadId>& thread_ids) override;
  store::StoreResult<bool> set_message_starred(const std::string& account_id,
                                               const core::MessageId& message_id,
                                               bool starred) override;
  store::StoreResult<store::RowsRemoved> remove_discarded_draft_rows(
      const std::string& account_id, const std::vector<core::MessageId>& message_ids) override;
  store::StoreResult<void> mark_filed(const std::string& draft_id,
                                      const std::optional<std::string>& sent_append_ref) override;
  // The send journal has no memory here either: recording an intent does not make `get_submission`
  // find it. A test of a retry or restart queues the submission record in the state it wants the
  // caller to see.
  store::StoreResult<store::SendIntentRecorded> record_send_intent(
      const store::SendSubmissionRecord& record) override;
  store::StoreResult<std::optional<store::SendSubmissionRecord>> get_submission(
      const std::string& draft_id) override;
  store::StoreResult<void> save_send_copy(const std::string& account_id,
                                          const std::string& draft_id,
                                          const std::optional<store::SavedSendCopy>& copy) override;
  store::StoreResult<std::optional<store::SavedSendCopy>> get_send_copy(
      const std::string& account_id, const std::string& draft_id) override;
  // Jobs enqueued here do not show up in `pending_resends`, and `finish_resend` takes nothing
  // away; the test queues each list that the caller should see.
  store::StoreResult<void> enqueue_resend(const store::ResendJob& job) override;
  store::StoreResult<std::vector<store::ResendJob>> pending_resends(
      const std::string& account_id) override;
  store::StoreResult<void> fail_resend(const std::string& account_id, const std::string& draft_id,
                                       const std::string& reason) override;
  store::StoreResult<void> finish_resend(const std::string& account_id,
                                         const std::string& draft_id) override;
  store::StoreResult<void> release_send_intent(const std::string& draft_id) override;
  store::StoreResult<void> mark_submission_accepted(const std::string& draft_id,
                                                    const std::string& retained_ref) override;
  store::StoreResult<void> mark_filing_failed(const std::string& draft_id) override;
  store::StoreResult<void> clear_retained_blob(const std::string& draft_id) override;
  store::StoreResult<std::vector<store::SendSubmissionRecord>> list_submissions_needing_work(
      const std::string& account_id) override;
  // Takes no arguments, so its recorded tuple is empty and its key is the empty string.
  store::StoreResult<void> probe_write() override;
  // The layers mean different things to a caller: an error, a success holding nullopt, and a
  // success whose two lists may both be empty. Queue the exact layer under test.
  store::StoreResult<
      std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
  message_attachment_refs(const std::string& account_id,
                          const core::MessageId& message_id) override;
  store::StoreResult<store::LocalSearchOutcome> search_local(
      const store::LocalSearchRequest& request) override;
  store::StoreResult<core::MessageEvidence> query_evidence(
      const std::string& account_id, const core::EvidenceQuery& query) override;
  store::StoreResult<core::MessageTimeline> message_timeline(
      const std::string& account_id, const std::string& message_id) override;
  // Has no StoreResult around it, so a StoreError cannot be reported from here. What it returns
  // comes from `contacts_changed_`, so a second drain yields only accounts marked since the first.
  std::vector<std::string> drain_contacts_changed() override;

 private:
  // Declared without a body, unlike `answer` and `args_of`: tests instantiate those two with their
  // own types and need the definitions here, while this one and `respond` can be instantiated only
  // where their bodies are visible.
  template <class... A>
  void record_call(std::string_view op, std::string key, std::tuple<A...> args);
  // R appears only in the return type, so it cannot be deduced and each caller must spell out the
  // operation's full return type, the same one the test used when queueing.
  template <class R>
  R respond(std::string_view op);

  // Mutable so that the const readers can lock it. It is not recursive, which is why the hook has
  // to run without it: a hook that called `count` or `answer` under the lock would deadlock.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  // Keyed by operation name. The transparent comparator lets a string_view be looked up without
  // building a std::string.
  std::map<std::string, std::deque<std::any>, std::less<>> answers_;
  // Kept apart from the answers, so a failure does not use one up: with one answer and one failure
  // queued for `get_settings`, the first call fails and the second gets the answer.
  std::map<std::string, std::deque<store::StoreError>, std::less<>> failures_;
  // Failures tied to no operation name, taken by whichever fallible call comes next.
  std::deque<store::StoreError> any_failures_;
  std::function<void(std::string_view)> on_call_;
  std::vector<std::string> contacts_changed_;
};

}  // namespace orlin::testing
