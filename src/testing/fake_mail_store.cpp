/*
 * Stands in for the mail store in tests: an operation logs its arguments and then answers from
 * scripted queues instead of a database. Control takes the same path almost throughout:
 * record_call appends to the log and runs the test's hook, then respond picks a queued failure, a
 * queued answer or an empty value. Nothing written through one operation shows up in another, so a
 * test that needs a read to reflect an earlier write has to queue that answer. The log, the queues
 * and the list of changed contacts are shared state under one mutex. Script an answer before the
 * call that should use it, or from the hook, which runs before the answer is chosen.
 */
#include "testing/fake_mail_store.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace orlin::testing {

namespace {

// Tells respond at compile time whether a return type can carry a StoreError. A type that can't,
// such as the plain optional of take_over_wal_checkpointing, must skip the failure branch, because
// there is no error to build it from.
template <class T>
struct IsStoreResult : std::false_type {};
// Matches on the error type alone, whatever the value type is, void included. The match is exact,
// so a const or reference form of the result would count as a plain type.
template <class T>
struct IsStoreResult<Result<T, store::StoreError>> : std::true_type {};

}  // namespace

// Failures for one operation queue up in order, and each is used by one call. With e1 and then e2
// queued for "get_settings", the first call fails with e1, the second with e2, and the third is
// answered normally. The name is copied into the map key, so the view only has to live for this
// call.
void FakeMailStore::fail_next(std::string_view op, store::StoreError error) {
  std::lock_guard lock(mutex_);
  failures_[std::string(op)].push_back(std::move(error));
}

// Queues a failure for whichever store-result operation asks next. A failure queued by name wins
// over it: with e1 queued here and e2 queued for "get_settings", the first get_settings call fails
// with e2, and e1 stays for the next call of whatever operation can fail.
void FakeMailStore::fail_next(store::StoreError error) {
  std::lock_guard lock(mutex_);
  any_failures_.push_back(std::move(error));
}

// Replaces the hook; an empty function turns it off. A call that has already copied the old hook
// in record_call still runs the old one, so swapping it while other threads are calling takes
// effect from their next call.
void FakeMailStore::set_on_call(std::function<void(std::string_view op)> hook) {
  std::lock_guard lock(mutex_);
  on_call_ = std::move(hook);
}

// Adds to the list that drain_contacts_changed hands out. Order and duplicates are kept: marking
// the same account twice makes the drain return it twice.
void FakeMailStore::mark_contacts_changed(std::string account_id) {
  std::lock_guard lock(mutex_);
  contacts_changed_.push_back(std::move(account_id));
}

// Returns a copy of the log taken under the lock, so the test can walk it while other threads keep
// calling. Calls made afterwards don't appear in it.
std::vector<FakeMailStore::Call> FakeMailStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Gives just the names, in the order they were logged, which is handy for asserting a sequence of
// calls without unpacking arguments.
std::vector<std::string> FakeMailStore::ops() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

// Counts by exact name over the whole log, calls that failed included, since logging comes before
// the answer. A misspelled name simply counts 0.
std::size_t FakeMailStore::count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

// Looks without draining and without adding to the log, so a test can check the pending accounts
// and leave both the list and the call count as they were.
std::vector<std::string> FakeMailStore::pending_contacts_changed() const {
  std::lock_guard lock(mutex_);
  return contacts_changed_;
}

// First half of an operation. The arguments arrive as a tuple built by std::make_tuple, which
// copies them, so the log stays valid after the caller's references are gone. A test reads them
// back with std::any_cast to the exact tuple type: for load_cursor that is std::tuple<std::string,
// std::string>, and a call without arguments holds std::tuple<>.
template <class... A>
void FakeMailStore::record_call(std::string_view op, std::string key, std::tuple<A...> args) {
  // Copied out under the lock and run after it is released. The hook may therefore call back into
  // the fake, for example to read count, queue a failure or install another hook, without meeting
  // a mutex its own thread already holds.
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::string(op), std::move(key), std::any(std::move(args))});
    hook = on_call_;
  }
  // Runs once the call is logged but before it is answered: count(op) already includes the current
  // call, and a failure queued here can still hit it. If the hook throws, the exception reaches
  // the caller, the log entry stays, and no queued answer is used up.
  if (hook) hook(op);
}

// Second half of an operation, choosing in a fixed order: a failure for this operation, a failure
// for any operation, a queued answer, an empty value. A failure leaves queued answers alone. With
// one failure and one answer queued for "list_accounts", the first call fails, the second gets the
// answer and the third gets an empty list.
template <class R>
R FakeMailStore::respond(std::string_view op) {
  // Taken separately from the lock in record_call, so two threads calling the same operation at
  // once may receive their answers in a different order than the log shows.
  std::lock_guard lock(mutex_);
  // Resolved at compile time because fail(...) has to convert to R, which a plain return type
  // can't do. For such types neither failure queue is looked at, so a pending failure for any
  // operation is not used up by them.
  if constexpr (IsStoreResult<R>::value) {
    // The emptiness test matters because a drained queue keeps its map entry: after its last
    // failure has been popped, the operation is still found here but has nothing left to give.
    if (auto it = failures_.find(op); it != failures_.end() && !it->second.empty()) {
      auto e = std::move(it->second.front());
      it->second.pop_front();
      return fail(std::move(e));
    }
    if (!any_failures_.empty()) {
      auto e = std::move(any_failures_.front());
      any_failures_.pop_front();
      return fail(std::move(e));
    }
  }
  // Reached only when no failure applied. As with the failures, an entry whose queue has run dry
  // falls through to the empty value instead of repeating its last answer.
  if (auto it = answers_.find(op); it != answers_.end() && !it->second.empty()) {
    // Moved into a local before the pop, since popping destroys the element that front() refers
    // to.
    std::any a = std::move(it->second.front());
    it->second.pop_front();
    // The pointer form of std::any_cast gives null on a mismatch instead of throwing. The stored
    // type must be exactly R: for list_accounts that is the whole StoreResult around the vector,
    // and a bare vector of accounts would not match.
    if (auto* r = std::any_cast<R>(&a)) return std::move(*r);
    // A test queued an answer of the wrong type: a bug in the test, reported loudly.
    std::fprintf(stderr, "FakeMailStore: answer queued for %.*s has the wrong type\n",
                 static_cast<int>(op.size()), op.data());
    // Stops the process instead of throwing, so the code under test can't catch the mistake and
    // carry on. The name is printed with an explicit length because a string_view need not end in
    // a null character.
    std::abort();
  }
  // Nothing was queued, so the operation succeeds with a neutral value and tests only have to
  // script the answers they care about.
  if constexpr (IsStoreResult<R>::value) {
    // A void result has no value to construct, so success is the default-constructed result;
    // naming value_type{} for it would not compile.
    if constexpr (std::is_void_v<typename R::value_type>) {
      return R();
    } else {
      // Value-initialised, so an unscripted bool is false, a count is 0, an optional is empty and
      // a vector has no elements.
      return R(typename R::value_type{});
    }
  } else {
    // For a plain return type the empty value is R itself, such as an empty optional.
    return R{};
  }
}

// The one operation here that is not answered by respond: it returns what mark_contacts_changed
// collected, and queued answers or failures have no effect on it. record_call must finish first,
// because it takes the same mutex; an account marked by its hook is therefore still part of this
// drain.
std::vector<std::string> FakeMailStore::drain_contacts_changed() {
  record_call("drain_contacts_changed", "", std::make_tuple());
  std::lock_guard lock(mutex_);
  // Hands over the list and leaves an empty one in a single step under the lock, so an account is
  // reported by one drain only. Marking "a" and "b" gives both on the first drain and nothing on
  // the second.
  return std::exchange(contacts_changed_, {});
}

// The shape the methods below share. The same name must go to record_call and to respond, and it
// is the name a test queues under: a spelling that differs would find no queue and quietly give
// the empty value.
store::StoreResult<store::WalCheckpointReport> FakeMailStore::checkpoint_wal(
    store::WalCheckpointMode mode) {
  record_call("checkpoint_wal", "", std::make_tuple(mode));
  return respond<store::StoreResult<store::WalCheckpointReport>>("checkpoint_wal");
}

// Returns a plain optional instead of a store result, so it can't be made to fail. Unscripted, it
// answers an empty optional.
std::optional<store::WalMaintenance> FakeMailStore::take_over_wal_checkpointing() {
  record_call("take_over_wal_checkpointing", "", std::make_tuple());
  return respond<std::optional<store::WalMaintenance>>("take_over_wal_checkpointing");
}

// The log key is empty when the account sits inside a record; a test that wants the id has to take
// the record out of the logged tuple.
store::StoreResult<void> FakeMailStore::upsert_account(const store::AccountRecord& account) {
  record_call("upsert_account", "", std::make_tuple(account));
  return respond<store::StoreResult<void>>("upsert_account");
}

store::StoreResult<void> FakeMailStore::remove_account(const std::string& account_id) {
  record_call("remove_account", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<void>>("remove_account");
}

// The third parameter is neither logged nor touched, so a null pointer makes no difference and
// nothing is called through it. The key is the old account id, the new one is only in the tuple,
// and the unscripted count is 0.
store::StoreResult<std::uint64_t> FakeMailStore::rekey_account(const std::string& from_account_id,
                                                               const std::string& to_account_id,
                                                               store::IdRederivation* /*ids*/) {
  record_call("rekey_account", from_account_id, std::make_tuple(from_account_id, to_account_id));
  return respond<store::StoreResult<std::uint64_t>>("rekey_account");
}

store::StoreResult<std::vector<store::AccountRecord>> FakeMailStore::list_accounts() {
  record_call("list_accounts", "", std::make_tuple());
  return respond<store::StoreResult<std::vector<store::AccountRecord>>>("list_accounts");
}

// Both the delta and the search documents are copied whole into the log, so a test can inspect
// exactly what was handed over even after the caller has changed or destroyed them. Nothing is
// applied: later reads are unaffected.
store::StoreResult<void> FakeMailStore::apply_delta(
    const store::StoreDelta& delta,
    const std::vector<std::pair<core::ThreadId, store::FtsDoc>>& fts_docs) {
  record_call("apply_delta", "", std::make_tuple(delta, fts_docs));
  return respond<store::StoreResult<void>>("apply_delta");
}

// Unscripted, this succeeds with an empty optional, so the caller sees no stored cursor even if an
// earlier apply_delta carried one.
store::StoreResult<std::optional<core::SyncCursor>> FakeMailStore::load_cursor(
    const std::string& account_id, const std::string& mailbox) {
  record_call("load_cursor", account_id, std::make_tuple(account_id, mailbox));
  return respond<store::StoreResult<std::optional<core::SyncCursor>>>("load_cursor");
}

store::StoreResult<std::vector<std::string>> FakeMailStore::list_cursor_mailboxes(
    const std::string& account_id) {
  record_call("list_cursor_mailboxes", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<std::string>>>("list_cursor_mailboxes");
}

// Arming, extending, loading and clearing are independent here. After an arm and two extends,
// resync_seen_load still answers an empty list unless a test queued one, and the ids passed to
// each extend are found in its own log entry.
store::StoreResult<void> FakeMailStore::resync_seen_arm(const std::string& account_id,
                                                        const std::string& mailbox) {
  record_call("resync_seen_arm", account_id, std::make_tuple(account_id, mailbox));
  return respond<store::StoreResult<void>>("resync_seen_arm");
}

store::StoreResult<void> FakeMailStore::resync_seen_extend(const std::string& account_id,
                                                           const std::string& mailbox,
                                                           const std::vector<std::string>& seen) {
  record_call("resync_seen_extend", account_id, std::make_tuple(account_id, mailbox, seen));
  return respond<store::StoreResult<void>>("resync_seen_extend");
}

store::StoreResult<std::vector<std::pair<std::string, std::vector<std::string>>>>
FakeMailStore::resync_seen_load(const std::string& account_id) {
  record_call("resync_seen_load", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<std::pair<std::string, std::vector<std::string>>>>>(
      "resync_seen_load");
}

store::StoreResult<void> FakeMailStore::resync_seen_clear(const std::string& account_id,
                                                          const std::string& mailbox) {
  record_call("resync_seen_clear", account_id, std::make_tuple(account_id, mailbox));
  return respond<store::StoreResult<void>>("resync_seen_clear");
}

store::StoreResult<std::vector<store::ImapIndexMailbox>> FakeMailStore::imap_index_load(
    const std::string& account_id) {
  record_call("imap_index_load", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<store::ImapIndexMailbox>>>("imap_index_load");
}

// The log keeps the arguments in parameter order: account, mailbox, uid validity, upserted rows,
// removed uids. A cast that leaves one out or uses another integer width for the uids will not
// match.
store::StoreResult<void> FakeMailStore::imap_index_apply(
    const std::string& account_id, const std::string& mailbox, std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, store::ImapIndexEntry>>& upserted,
    const std::vector<std::uint32_t>& removed_uids) {
  record_call("imap_index_apply", account_id,
              std::make_tuple(account_id, mailbox, uid_validity, upserted, removed_uids));
  return respond<store::StoreResult<void>>("imap_index_apply");
}

store::StoreResult<void> FakeMailStore::imap_index_clear(const std::string& account_id,
                                                         const std::string& mailbox) {
  record_call("imap_index_clear", account_id, std::make_tuple(account_id, mailbox));
  return respond<store::StoreResult<void>>("imap_index_clear");
}

store::StoreResult<std::vector<std::pair<std::string, std::string>>>
FakeMailStore::heal_empty_imap_cursors() {
  record_call("heal_empty_imap_cursors", "", std::make_tuple());
  return respond<store::StoreResult<std::vector<std::pair<std::string, std::string>>>>(
      "heal_empty_imap_cursors");
}

store::StoreResult<std::vector<std::pair<std::string, core::ThreadId>>>
FakeMailStore::thread_ids_for_references(const std::string& account_id,
                                         const std::vector<std::string>& message_id_headers) {
  record_call("thread_ids_for_references", account_id,
              std::make_tuple(account_id, message_id_headers));
  return respond<store::StoreResult<std::vector<std::pair<std::string, core::ThreadId>>>>(
      "thread_ids_for_references");
}

// The role, the `after` row and the limit are logged but not applied. A queued page comes back
// whole even if it is longer than the limit, so a paging test queues its pages in order; once they
// run out, the next call answers an empty page.
store::StoreResult<std::vector<store::MissingBodyRow>>
FakeMailStore::list_threads_missing_messages_page(const std::string& account_id,
                                                  const core::FolderRole& role,
                                                  const std::optional<store::MissingBodyRow>& after,
                                                  std::uint64_t limit) {
  record_call("list_threads_missing_messages_page", account_id,
              std::make_tuple(account_id, role, after, limit));
  return respond<store::StoreResult<std::vector<store::MissingBodyRow>>>(
      "list_threads_missing_messages_page");
}

store::StoreResult<std::vector<store::MissingBodyRow>>
FakeMailStore::list_threads_missing_messages_page_account(
    const std::string& account_id, const std::optional<store::MissingBodyRow>& after,
    std::uint64_t limit) {
  record_call("list_threads_missing_messages_page_account", account_id,
              std::make_tuple(account_id, after, limit));
  return respond<store::StoreResult<std::vector<store::MissingBodyRow>>>(
      "list_threads_missing_messages_page_account");
}

store::StoreResult<std::vector<store::MissingBodyRow>>
FakeMailStore::list_threads_missing_attach_meta_page(
    const std::string& account_id, const std::optional<store::MissingBodyRow>& after,
    std::uint64_t limit) {
  record_call("list_threads_missing_attach_meta_page", account_id,
              std::make_tuple(account_id, after, limit));
  return respond<store::StoreResult<std::vector<store::MissingBodyRow>>>(
      "list_threads_missing_attach_meta_page");
}

store::StoreResult<std::vector<core::MessageId>> FakeMailStore::list_graph_message_ids(
    const std::string& account_id) {
  record_call("list_graph_message_ids", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<core::MessageId>>>("list_graph_message_ids");
}

// Stays false until a test queues true; calling migrate_graph_ids does not change it.
store::StoreResult<bool> FakeMailStore::graph_ids_migrated(const std::string& account_id) {
  record_call("graph_ids_migrated", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<bool>>("graph_ids_migrated");
}

store::StoreResult<void> FakeMailStore::migrate_graph_ids(
    const std::string& account_id, const std::map<std::string, std::string>& old_to_new) {
  record_call("migrate_graph_ids", account_id, std::make_tuple(account_id, old_to_new));
  return respond<store::StoreResult<void>>("migrate_graph_ids");
}

store::StoreResult<void> FakeMailStore::replace_account_folders(
    const std::string& account_id, const std::vector<store::FolderRecord>& folders) {
  record_call("replace_account_folders", account_id, std::make_tuple(account_id, folders));
  return respond<store::StoreResult<void>>("replace_account_folders");
}

// Unscripted it answers false, whether or not folders were given before, since no folder list is
// kept to compare with.
store::StoreResult<bool> FakeMailStore::seed_account_folders_if_absent(
    const std::string& account_id, const std::vector<store::FolderRecord>& folders) {
  record_call("seed_account_folders_if_absent", account_id, std::make_tuple(account_id, folders));
  return respond<store::StoreResult<bool>>("seed_account_folders_if_absent");
}

store::StoreResult<void> FakeMailStore::record_folder_discovery(
    const std::string& account_id, const store::FolderDiscoveryOutcome& outcome) {
  record_call("record_folder_discovery", account_id, std::make_tuple(account_id, outcome));
  return respond<store::StoreResult<void>>("record_folder_discovery");
}

store::StoreResult<core::AccountSettings> FakeMailStore::get_settings(
    const std::string& account_id) {
  record_call("get_settings", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<core::AccountSettings>>("get_settings");
}

// The patch is logged, not merged. Unscripted, the result is a value-initialised AccountSettings,
// so a test that checks the merged settings must queue them.
store::StoreResult<core::AccountSettings> FakeMailStore::upsert_settings(
    const std::string& account_id, const core::AccountSettingsPatch& patch) {
  record_call("upsert_settings", account_id, std::make_tuple(account_id, patch));
  return respond<store::StoreResult<core::AccountSettings>>("upsert_settings");
}

store::StoreResult<std::vector<core::LocalRule>> FakeMailStore::list_local_rules(
    const std::string& account_id) {
  record_call("list_local_rules", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<core::LocalRule>>>("list_local_rules");
}

// Returns the queued rule or a value-initialised one, not the rule passed in. A caller that reads
// fields back from the result needs a scripted answer.
store::StoreResult<core::LocalRule> FakeMailStore::upsert_local_rule(const std::string& account_id,
                                                                     const core::LocalRule& rule) {
  record_call("upsert_local_rule", account_id, std::make_tuple(account_id, rule));
  return respond<store::StoreResult<core::LocalRule>>("upsert_local_rule");
}

store::StoreResult<bool> FakeMailStore::delete_local_rule(const std::string& account_id,
                                                          std::int64_t rule_id) {
  record_call("delete_local_rule", account_id, std::make_tuple(account_id, rule_id));
  return respond<store::StoreResult<bool>>("delete_local_rule");
}

store::StoreResult<void> FakeMailStore::reorder_local_rules(
    const std::string& account_id, const std::vector<std::int64_t>& rule_ids) {
  record_call("reorder_local_rules", account_id, std::make_tuple(account_id, rule_ids));
  return respond<store::StoreResult<void>>("reorder_local_rules");
}

store::StoreResult<std::vector<std::pair<std::int64_t, core::MessageId>>>
FakeMailStore::list_local_rule_runs(const std::string& account_id) {
  record_call("list_local_rule_runs", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<std::pair<std::int64_t, core::MessageId>>>>(
      "list_local_rule_runs");
}

// The run is only logged. list_local_rule_runs doesn't report it unless a test queues the pair of
// rule id and message id.
store::StoreResult<void> FakeMailStore::record_local_rule_run(const std::string& account_id,
                                                              std::int64_t rule_id,
                                                              const core::MessageId& message_id) {
  record_call("record_local_rule_run", account_id,
              std::make_tuple(account_id, rule_id, message_id));
  return respond<store::StoreResult<void>>("record_local_rule_run");
}

store::StoreResult<void> FakeMailStore::upsert_calendar_account(
    const store::CalendarAccountRecord& account) {
  record_call("upsert_calendar_account", "", std::make_tuple(account));
  return respond<store::StoreResult<void>>("upsert_calendar_account");
}

store::StoreResult<std::vector<store::CalendarAccountRecord>>
FakeMailStore::list_calendar_accounts() {
  record_call("list_calendar_accounts", "", std::make_tuple());
  return respond<store::StoreResult<std::vector<store::CalendarAccountRecord>>>(
      "list_calendar_accounts");
}

// Two layers to tell apart: a failed result is a store error, while a successful one holding an
// empty optional means no such account. Unscripted calls give the latter.
store::StoreResult<std::optional<store::CalendarAccountRecord>> FakeMailStore::get_calendar_account(
    const std::string& account_id) {
  record_call("get_calendar_account", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::optional<store::CalendarAccountRecord>>>(
      "get_calendar_account");
}

store::StoreResult<void> FakeMailStore::remove_calendar_account(const std::string& account_id) {
  record_call("remove_calendar_account", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<void>>("remove_calendar_account");
}

store::StoreResult<void> FakeMailStore::upsert_calendar_event(
    const store::CalendarEventRecord& event) {
  record_call("upsert_calendar_event", "", std::make_tuple(event));
  return respond<store::StoreResult<void>>("upsert_calendar_event");
}

store::StoreResult<std::optional<store::CalendarEventRecord>> FakeMailStore::get_calendar_event(
    const std::string& account_id, const std::string& event_id) {
  record_call("get_calendar_event", account_id, std::make_tuple(account_id, event_id));
  return respond<store::StoreResult<std::optional<store::CalendarEventRecord>>>(
      "get_calendar_event");
}

// The key is empty because the account is optional. The filters are logged as given, empty
// optionals included, and are not applied to a queued list of events.
store::StoreResult<std::vector<store::CalendarEventRecord>> FakeMailStore::list_calendar_events(
    const std::optional<std::string>& account_id, std::optional<std::int64_t> since_ms,
    std::optional<std::int64_t> until_ms) {
  record_call("list_calendar_events", "", std::make_tuple(account_id, since_ms, until_ms));
  return respond<store::StoreResult<std::vector<store::CalendarEventRecord>>>(
      "list_calendar_events");
}

store::StoreResult<void> FakeMailStore::delete_calendar_event(const std::string& account_id,
                                                              const std::string& event_id) {
  record_call("delete_calendar_event", account_id, std::make_tuple(account_id, event_id));
  return respond<store::StoreResult<void>>("delete_calendar_event");
}

// Here the log key is the query text, as no account is involved.
store::StoreResult<std::vector<store::BriefThreadHit>> FakeMailStore::search_threads_for_brief(
    const std::string& query, std::uint32_t limit) {
  record_call("search_threads_for_brief", query, std::make_tuple(query, limit));
  return respond<store::StoreResult<std::vector<store::BriefThreadHit>>>(
      "search_threads_for_brief");
}

store::StoreResult<void> FakeMailStore::upsert_contact(const core::Contact& contact) {
  record_call("upsert_contact", "", std::make_tuple(contact));
  return respond<store::StoreResult<void>>("upsert_contact");
}

// Does not see what set_provider_cursor stored; unscripted, it answers success with no cursor,
// before and after a set or a clear.
store::StoreResult<std::optional<std::string>> FakeMailStore::get_provider_cursor(
    const std::string& account_id, const std::string& capability) {
  record_call("get_provider_cursor", account_id, std::make_tuple(account_id, capability));
  return respond<store::StoreResult<std::optional<std::string>>>("get_provider_cursor");
}

store::StoreResult<void> FakeMailStore::set_provider_cursor(const std::string& account_id,
                                                            const std::string& capability,
                                                            const std::string& cursor) {
  record_call("set_provider_cursor", account_id, std::make_tuple(account_id, capability, cursor));
  return respond<store::StoreResult<void>>("set_provider_cursor");
}

store::StoreResult<void> FakeMailStore::clear_provider_cursor(const std::string& account_id,
                                                              const std::string& capability) {
  record_call("clear_provider_cursor", account_id, std::make_tuple(account_id, capability));
  return respond<store::StoreResult<void>>("clear_provider_cursor");
}

// False is the unscripted answer, so a test of the path where a contact was really deleted has to
// queue true.
store::StoreResult<bool> FakeMailStore::delete_contact(const std::string& account_id,
                                                       const std::string& contact_id) {
  record_call("delete_contact", account_id, std::make_tuple(account_id, contact_id));
  return respond<store::StoreResult<bool>>("delete_contact");
}

// An absent account is logged as an empty optional in the tuple, and the key stays empty even when
// an account is given.
store::StoreResult<std::vector<core::Contact>> FakeMailStore::search_contacts(
    const std::optional<std::string>& account_id, const std::string& query, std::uint32_t limit) {
  record_call("search_contacts", "", std::make_tuple(account_id, query, limit));
  return respond<store::StoreResult<std::vector<core::Contact>>>("search_contacts");
}

store::StoreResult<std::optional<core::Contact>> FakeMailStore::get_contact_by_email(
    const std::string& account_id, const std::string& email) {
  record_call("get_contact_by_email", account_id, std::make_tuple(account_id, email));
  return respond<store::StoreResult<std::optional<core::Contact>>>("get_contact_by_email");
}

store::StoreResult<std::vector<core::Contact>> FakeMailStore::list_contacts(
    const std::string& account_id, std::uint32_t limit) {
  record_call("list_contacts", account_id, std::make_tuple(account_id, limit));
  return respond<store::StoreResult<std::vector<core::Contact>>>("list_contacts");
}

store::StoreResult<std::vector<core::ThreadId>> FakeMailStore::list_thread_ids_for_folder(
    const std::string& account_id, const core::FolderRole& role) {
  record_call("list_thread_ids_for_folder", account_id, std::make_tuple(account_id, role));
  return respond<store::StoreResult<std::vector<core::ThreadId>>>("list_thread_ids_for_folder");
}

store::StoreResult<std::vector<core::ThreadId>> FakeMailStore::list_thread_ids(
    const std::string& account_id) {
  record_call("list_thread_ids", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<core::ThreadId>>>("list_thread_ids");
}

store::StoreResult<std::vector<core::Message>> FakeMailStore::thread_messages(
    const std::string& account_id, const core::ThreadId& thread_id) {
  record_call("thread_messages", account_id, std::make_tuple(account_id, thread_id));
  return respond<store::StoreResult<std::vector<core::Message>>>("thread_messages");
}

// Keyed by the message id's text, since the call names no account; the logged tuple holds the full
// MessageId.
store::StoreResult<std::optional<core::Message>> FakeMailStore::stored_message(
    const core::MessageId& message_id) {
  record_call("stored_message", message_id.text, std::make_tuple(message_id));
  return respond<store::StoreResult<std::optional<core::Message>>>("stored_message");
}

store::StoreResult<std::optional<std::int64_t>> FakeMailStore::last_mail_sync_at_ms(
    const std::string& account_id) {
  record_call("last_mail_sync_at_ms", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::optional<std::int64_t>>>("last_mail_sync_at_ms");
}

store::StoreResult<std::uint64_t> FakeMailStore::repair_thread_attachment_flags() {
  record_call("repair_thread_attachment_flags", "", std::make_tuple());
  return respond<store::StoreResult<std::uint64_t>>("repair_thread_attachment_flags");
}

// Unscripted it answers false. Running repair_thread_recency_step has no influence on it, so a
// test that wants several repair rounds scripts the answers of both.
store::StoreResult<bool> FakeMailStore::thread_recency_repair_pending() {
  record_call("thread_recency_repair_pending", "", std::make_tuple());
  return respond<store::StoreResult<bool>>("thread_recency_repair_pending");
}

store::StoreResult<store::RecencyRepairStep> FakeMailStore::repair_thread_recency_step(
    std::optional<std::int64_t> after_rowid, std::uint64_t batch_size) {
  record_call("repair_thread_recency_step", "", std::make_tuple(after_rowid, batch_size));
  return respond<store::StoreResult<store::RecencyRepairStep>>("repair_thread_recency_step");
}

store::StoreResult<std::vector<core::ThreadHeader>> FakeMailStore::thread_headers(
    const std::string& account_id, const std::vector<core::ThreadId>& thread_ids) {
  record_call("thread_headers", account_id, std::make_tuple(account_id, thread_ids));
  return respond<store::StoreResult<std::vector<core::ThreadHeader>>>("thread_headers");
}

// The bool in the result is separate from `starred`: setting true still answers false unless a
// test queues otherwise. The requested value is the third element of the logged tuple.
store::StoreResult<bool> FakeMailStore::set_message_starred(const std::string& account_id,
                                                            const core::MessageId& message_id,
                                                            bool starred) {
  record_call("set_message_starred", account_id, std::make_tuple(account_id, message_id, starred));
  return respond<store::StoreResult<bool>>("set_message_starred");
}

store::StoreResult<store::RowsRemoved> FakeMailStore::remove_discarded_draft_rows(
    const std::string& account_id, const std::vector<core::MessageId>& message_ids) {
  record_call("remove_discarded_draft_rows", account_id, std::make_tuple(account_id, message_ids));
  return respond<store::StoreResult<store::RowsRemoved>>("remove_discarded_draft_rows");
}

// The send-submission calls that take only a draft id use it as the log key, so a test filters
// those by draft rather than by account.
store::StoreResult<void> FakeMailStore::mark_filed(
    const std::string& draft_id, const std::optional<std::string>& sent_append_ref) {
  record_call("mark_filed", draft_id, std::make_tuple(draft_id, sent_append_ref));
  return respond<store::StoreResult<void>>("mark_filed");
}

// The record is logged under an empty key, and the unscripted outcome is a value-initialised
// SendIntentRecorded. get_submission does not find the record afterwards unless it was queued
// there.
store::StoreResult<store::SendIntentRecorded> FakeMailStore::record_send_intent(
    const store::SendSubmissionRecord& record) {
  record_call("record_send_intent", "", std::make_tuple(record));
  return respond<store::StoreResult<store::SendIntentRecorded>>("record_send_intent");
}

store::StoreResult<std::optional<store::SendSubmissionRecord>> FakeMailStore::get_submission(
    const std::string& draft_id) {
  record_call("get_submission", draft_id, std::make_tuple(draft_id));
  return respond<store::StoreResult<std::optional<store::SendSubmissionRecord>>>("get_submission");
}

// Keyed by account although a draft is named too; the draft id is the second element of the tuple.
// An empty `copy` is logged as an empty optional, which lets a test tell it from a saved one.
store::StoreResult<void> FakeMailStore::save_send_copy(
    const std::string& account_id, const std::string& draft_id,
    const std::optional<store::SavedSendCopy>& copy) {
  record_call("save_send_copy", account_id, std::make_tuple(account_id, draft_id, copy));
  return respond<store::StoreResult<void>>("save_send_copy");
}

store::StoreResult<std::optional<store::SavedSendCopy>> FakeMailStore::get_send_copy(
    const std::string& account_id, const std::string& draft_id) {
  record_call("get_send_copy", account_id, std::make_tuple(account_id, draft_id));
  return respond<store::StoreResult<std::optional<store::SavedSendCopy>>>("get_send_copy");
}

// Keeps no job: pending_resends answers only what was queued for it, and fail_resend or
// finish_resend remove nothing from that.
store::StoreResult<void> FakeMailStore::enqueue_resend(const store::ResendJob& job) {
  record_call("enqueue_resend", "", std::make_tuple(job));
  return respond<store::StoreResult<void>>("enqueue_resend");
}

store::StoreResult<std::vector<store::ResendJob>> FakeMailStore::pending_resends(
    const std::string& account_id) {
  record_call("pending_resends", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<store::ResendJob>>>("pending_resends");
}

store::StoreResult<void> FakeMailStore::fail_resend(const std::string& account_id,
                                                    const std::string& draft_id,
                                                    const std::string& reason) {
  record_call("fail_resend", account_id, std::make_tuple(account_id, draft_id, reason));
  return respond<store::StoreResult<void>>("fail_resend");
}

store::StoreResult<void> FakeMailStore::finish_resend(const std::string& account_id,
                                                      const std::string& draft_id) {
  record_call("finish_resend", account_id, std::make_tuple(account_id, draft_id));
  return respond<store::StoreResult<void>>("finish_resend");
}

store::StoreResult<void> FakeMailStore::release_send_intent(const std::string& draft_id) {
  record_call("release_send_intent", draft_id, std::make_tuple(draft_id));
  return respond<store::StoreResult<void>>("release_send_intent");
}

// No state moves from one submission step to the next, so calls are accepted in whatever order
// they come. A test that cares about the order checks it through ops.
store::StoreResult<void> FakeMailStore::mark_submission_accepted(const std::string& draft_id,
                                                                 const std::string& retained_ref) {
  record_call("mark_submission_accepted", draft_id, std::make_tuple(draft_id, retained_ref));
  return respond<store::StoreResult<void>>("mark_submission_accepted");
}

store::StoreResult<void> FakeMailStore::mark_filing_failed(const std::string& draft_id) {
  record_call("mark_filing_failed", draft_id, std::make_tuple(draft_id));
  return respond<store::StoreResult<void>>("mark_filing_failed");
}

store::StoreResult<void> FakeMailStore::clear_retained_blob(const std::string& draft_id) {
  record_call("clear_retained_blob", draft_id, std::make_tuple(draft_id));
  return respond<store::StoreResult<void>>("clear_retained_blob");
}

store::StoreResult<std::vector<store::SendSubmissionRecord>>
FakeMailStore::list_submissions_needing_work(const std::string& account_id) {
  record_call("list_submissions_needing_work", account_id, std::make_tuple(account_id));
  return respond<store::StoreResult<std::vector<store::SendSubmissionRecord>>>(
      "list_submissions_needing_work");
}

// Succeeds unless a failure is queued, which is how a test plays a store that can't be written to.
store::StoreResult<void> FakeMailStore::probe_write() {
  record_call("probe_write", "", std::make_tuple());
  return respond<store::StoreResult<void>>("probe_write");
}

// An empty optional and a pair of empty lists are different answers. Unscripted calls give the
// empty optional; a test that wants a message without attachments queues the pair.
store::StoreResult<
    std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
FakeMailStore::message_attachment_refs(const std::string& account_id,
                                       const core::MessageId& message_id) {
  record_call("message_attachment_refs", account_id, std::make_tuple(account_id, message_id));
  return respond<store::StoreResult<std::optional<
      std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>>(
      "message_attachment_refs");
}

// The whole request is copied into the log under an empty key. No searching happens, so the
// outcome is the queued one or a value-initialised one.
store::StoreResult<store::LocalSearchOutcome> FakeMailStore::search_local(
    const store::LocalSearchRequest& request) {
  record_call("search_local", "", std::make_tuple(request));
  return respond<store::StoreResult<store::LocalSearchOutcome>>("search_local");
}

store::StoreResult<core::MessageEvidence> FakeMailStore::query_evidence(
    const std::string& account_id, const core::EvidenceQuery& query) {
  record_call("query_evidence", account_id, std::make_tuple(account_id, query));
  return respond<store::StoreResult<core::MessageEvidence>>("query_evidence");
}

// The message id is a plain string here, so the logged tuple is std::tuple<std::string,
// std::string>, unlike message_attachment_refs, whose second element is a core::MessageId.
store::StoreResult<core::MessageTimeline> FakeMailStore::message_timeline(
    const std::string& account_id, const std::string& message_id) {
  record_call("message_timeline", account_id, std::make_tuple(account_id, message_id));
  return respond<store::StoreResult<core::MessageTimeline>>("message_timeline");
}

}  // namespace orlin::testing
