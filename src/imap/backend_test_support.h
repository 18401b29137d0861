#pragma once
// Fakes for the IMAP backend's tests: an `ImapSession` whose answers each test scripts per
// operation (an operation left unscripted fails with Remote "unscripted: {op}") and which
// records every call; an in-memory `ImapIndexStore` with a fail switch; a recording
// `SmtpSubmission`; an in-memory `SendJournal`.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imap/imap_backend.h"
#include "imap/index_store.h"
#include "imap/session.h"
#include "imap/wake_signal.h"
#include "sending/send_journal.h"
#include "testing/async.h"

namespace orlin::imap::test {

// What a session script returns: a value or a `SessionError`, so the same hook can play a success
// or a failure.
template <class T>
using SR = Result<T, SessionError>;

// The view is turned into a string first because a literal and a `string_view` have no `+` here.
// `unscripted("select")` gives a remote error with the text "unscripted: select", which the caller
// receives as an ordinary failed result and not as an exception.
inline SessionError unscripted(std::string_view op) {
  return SessionError::remote("unscripted: " + std::string(op));
}

class FakeSession final : public ImapSession {
 public:
  // Entries stand in the order the operations began running. An entry is added before the hook is
  // looked at, so a call that then fails as unscripted is listed too. `open_sibling`,
  // `take_window_bodies`, `read_ahead_copy`, the `supports_` questions and `wait_for_changes` add
  // none. A sibling session keeps a list of its own.
  std::vector<std::string> calls;

  // An empty `std::function` is what marks an operation as unscripted. Each method tests its hook
  // before calling it, since calling an empty one would throw `std::bad_function_call`. A hook
  // runs again on every call, so a lambda with captured state can answer differently the second
  // time.
  std::function<SR<std::vector<MailboxEntry>>()> on_list_special_use;
  std::function<SR<std::vector<std::string>>()> on_list;
  std::function<SR<MailboxStatus>(const std::string&)> on_select;
  std::function<SR<std::vector<RawMessage>>(const std::string&, std::uint32_t)> on_since;
  std::function<SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(const std::string&,
                                                                      std::size_t)>
      on_newest;
  std::function<SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(const std::string&,
                                                                      std::uint32_t, std::uint32_t)>
      on_seq_range;
  std::function<SR<std::vector<std::uint32_t>>(const std::string&, const std::string&)> on_search;
  std::function<SR<std::vector<std::uint32_t>>(const std::string&, const std::string&,
                                               const std::string&)>
      on_search_header;
  std::function<SR<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>>(
      const std::string&, const std::vector<std::uint32_t>&, const std::string&)>
      on_header_field;
  std::function<SR<std::vector<RawMessage>>(const std::string&, const std::vector<std::uint32_t>&)>
      on_for_uids;
  std::function<SR<std::vector<RawMessage>>(const std::string&, std::uint64_t)> on_changed;
  std::function<SR<std::vector<std::uint32_t>>(const std::string&, std::uint32_t, std::uint64_t,
                                               const std::vector<std::uint32_t>&)>
      on_vanished;
  // Receives the flags to add, then the flags to remove. This is where a test can check them, as
  // the recorded call names only mailbox and UID.
  std::function<SR<void>(const std::string&, std::uint32_t, const std::vector<std::string>&,
                         const std::vector<std::string>&)>
      on_store;
  std::function<SR<void>(const std::string&, std::uint32_t, const std::string&)> on_move;
  std::function<SR<void>(const std::string&)> on_create;
  std::function<SR<void>(const std::string&, const std::string&)> on_rename;
  std::function<SR<void>(const std::string&)> on_delete;
  std::function<SR<void>(const std::string&, const std::vector<std::uint32_t>&)> on_delete_uids;
  std::function<SR<std::string>(const std::string&, std::uint32_t)> on_body;
  std::function<SR<std::map<std::uint32_t, std::string>>(const std::string&,
                                                        const std::vector<std::uint32_t>&)>
      on_bodies;
  // Whether a body fetch lets other tasks run before it answers, as a server's answer
  // takes its time.
  bool bodies_take_time = false;
  std::function<SR<std::optional<std::uint64_t>>(const std::string&, std::uint32_t)> on_size;
  std::function<SR<std::map<std::uint32_t, std::uint64_t>>(const std::string&,
                                                          const std::vector<std::uint32_t>&)>
      on_sizes;
  std::function<SR<void>(const std::string&, const std::string&, const std::vector<std::string>&)>
      on_append;
  std::function<SR<ExactHeaderDelete>(const std::string&, const std::string&, const std::string&)>
      on_delete_exact;

  // Has no hook: the call is recorded and then fails whatever the test has set.
  SessionOp<core::MailboxQuota> mailbox_storage_quota() override {
    calls.push_back("quota");
    co_return fail(unscripted("quota"));
  }
  // Set: login fails with it.
  std::optional<SessionError> login_error;
  // The error is copied and stays set, so each later login fails as well until the test resets
  // `login_error`. This differs from `RecordingSmtp::fail_next`, which is used up by one
  // submission.
  SessionOp<void> login() override {
    calls.push_back("login");
    if (login_error) co_return fail(*login_error);
    co_return Result<void, SessionError>();
  }
  // What open_sibling hands out, front first; none left: the session opens no other.
  std::deque<std::shared_ptr<FakeSession>> siblings;
  // The pointer is moved out before `pop_front`, which destroys the front element. A test that
  // wants to read a sibling's `calls` afterwards should keep its own `shared_ptr`, because the
  // queue gives its reference away.
  std::shared_ptr<ImapSession> open_sibling() override {
    if (siblings.empty()) return nullptr;
    auto next = std::move(siblings.front());
    siblings.pop_front();
    return next;
  }
  boost::asio::awaitable<void> logout() override {
    calls.push_back("logout");
    co_return;
  }
  SessionOp<MailboxStatus> select(std::string mailbox) override {
    calls.push_back("select " + mailbox);
    if (!on_select) co_return fail(unscripted("select"));
    co_return on_select(mailbox);
  }
  // Recorded as "select-held {mailbox}"; answered as select is.
  SessionOp<MailboxStatus> select_held(std::string mailbox) override {
    // Shares `on_select` with `select`, so the hook cannot tell the two apart; only the recorded
    // prefix does.
    calls.push_back("select-held " + mailbox);
    if (!on_select) co_return fail(unscripted("select"));
    co_return on_select(mailbox);
  }
  // Unscripted, the session cannot tell (as for the selected mailbox) and nothing is
  // recorded; scripted, recorded as "status {mailbox}".
  std::function<SR<std::optional<MailboxPeek>>(const std::string&)> on_status;
  SessionOp<std::optional<MailboxPeek>> peek_mailbox(std::string mailbox) override {
    // The empty optional is a successful answer, unlike the failure other unscripted operations
    // give. Returning before the record keeps the expected call lists of tests that script no
    // status free of extra entries.
    if (!on_status) co_return std::optional<MailboxPeek>{};
    calls.push_back("status " + mailbox);
    co_return on_status(mailbox);
  }
  SessionOp<std::vector<std::string>> list_mailboxes() override {
    calls.push_back("list");
    if (!on_list) co_return fail(unscripted("list"));
    co_return on_list();
  }
  SessionOp<std::vector<RawMessage>> fetch_headers_since(std::string mailbox,
                                                         std::uint32_t uid) override {
    // Mailbox INBOX and UID 5 are recorded as "since INBOX 5". The UID goes to the hook unchanged,
    // so the script decides whether that message itself belongs to the answer.
    calls.push_back("since " + mailbox + " " + std::to_string(uid));
    if (!on_since) co_return fail(unscripted("since"));
    co_return on_since(mailbox, uid);
  }
  SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_headers_newest(
      std::string mailbox, std::size_t count) override {
    calls.push_back("newest " + mailbox + " " + std::to_string(count));
    if (!on_newest) co_return fail(unscripted("newest"));
    co_return on_newest(mailbox, count);
  }
  // Bodies a window read "brought along", handed over (once) by take_window_bodies.
  std::map<std::string, std::map<std::uint32_t, std::string>> window_bodies;
  // The bodies are moved out before the entry is erased, as erasing ends the life of what `it`
  // points to. The erase is what makes the handover happen once: a second call for the same
  // mailbox gets an empty map.
  std::map<std::uint32_t, std::string> take_window_bodies(const std::string& mailbox) override {
    auto it = window_bodies.find(mailbox);
    if (it == window_bodies.end()) return {};
    auto out = std::move(it->second);
    window_bodies.erase(it);
    return out;
  }
  // What a read ahead keeps, per mailbox, as read_ahead_copy hands it out (a copy each time).
  std::map<std::string, ReadAhead> read_ahead;
  // The entry stays in place, so repeated calls give equal copies until the test changes it. No
  // entry answers `nullopt`, which a caller can tell from an entry that is present but empty.
  std::optional<ReadAhead> read_ahead_copy(const std::string& mailbox) override {
    auto it = read_ahead.find(mailbox);
    if (it == read_ahead.end()) return std::nullopt;
    return it->second;
  }
  SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_headers_seq_range(
      std::string mailbox, std::uint32_t start, std::uint32_t end) override {
    // Start 3 and end 7 in INBOX are recorded as "seq INBOX 3:7".
    calls.push_back("seq " + mailbox + " " + std::to_string(start) + ":" + std::to_string(end));
    if (!on_seq_range) co_return fail(unscripted("seq"));
    co_return on_seq_range(mailbox, start, end);
  }
  SessionOp<std::optional<std::uint64_t>> message_rfc822_size(std::string mailbox,
                                                              std::uint32_t uid) override {
    calls.push_back("size " + mailbox + " " + std::to_string(uid));
    if (!on_size) co_return fail(unscripted("size"));
    co_return on_size(mailbox, uid);
  }
  SessionOp<std::string> fetch_body(std::string mailbox, std::uint32_t uid) override {
    calls.push_back("body " + mailbox + " " + std::to_string(uid));
    if (!on_body) co_return fail(unscripted("body"));
    co_return on_body(mailbox, uid);
  }
  // Recorded as "bodies {mailbox} {uid},{uid},..." in the asked order.
  SessionOp<std::map<std::uint32_t, std::string>> fetch_bodies(
      std::string mailbox, std::vector<std::uint32_t> uids) override {
    std::string call = "bodies " + mailbox + " ";
    // The comma goes before each UID but the first: UIDs 4 and 9 in INBOX give "bodies INBOX 4,9".
    // An empty list leaves "bodies INBOX " with its trailing space, which an exact comparison has
    // to include.
    for (std::size_t i = 0; i < uids.size(); ++i) {
      call += (i == 0 ? "" : ",") + std::to_string(uids[i]);
    }
    calls.push_back(std::move(call));
    // Posting to the coroutine's own executor suspends it and queues its resumption behind
    // handlers that are already waiting. The call is recorded before this pause and the hook is
    // read after it, so a test can see the request while it is under way, and a script answers
    // from the state as it is at the end.
    if (bodies_take_time) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    if (!on_bodies) co_return fail(unscripted("bodies"));
    co_return on_bodies(mailbox, uids);
  }
  // Recorded as "sizes {mailbox} {uid},{uid},..." in the asked order; unscripted, every
  // asked UID answers 1,000 bytes.
  SessionOp<std::map<std::uint32_t, std::uint64_t>> fetch_sizes(
      std::string mailbox, std::vector<std::uint32_t> uids) override {
    std::string call = "sizes " + mailbox + " ";
    for (std::size_t i = 0; i < uids.size(); ++i) {
      call += (i == 0 ? "" : ",") + std::to_string(uids[i]);
    }
    calls.push_back(std::move(call));
    // Sizes have a usable default, so a test that does not care about them need not script them.
    // UIDs 4 and 9 answer {4: 1000, 9: 1000}; a UID asked twice appears once, since the result is
    // a map.
    if (on_sizes) co_return on_sizes(mailbox, uids);
    std::map<std::uint32_t, std::uint64_t> out;
    for (auto uid : uids) out.emplace(uid, 1000);
    co_return out;
  }
  SessionOp<void> store_flags(std::string mailbox, std::uint32_t uid, std::vector<std::string> add,
                              std::vector<std::string> remove) override {
    // The flags are left out of the entry: adding or removing any flag on UID 7 of INBOX reads
    // "store INBOX 7".
    calls.push_back("store " + mailbox + " " + std::to_string(uid));
    if (!on_store) co_return fail(unscripted("store"));
    co_return on_store(mailbox, uid, add, remove);
  }
  SessionOp<void> move_uid(std::string from, std::uint32_t uid, std::string to) override {
    calls.push_back("move " + from + " " + std::to_string(uid) + " " + to);
    if (!on_move) co_return fail(unscripted("move"));
    co_return on_move(from, uid, to);
  }
  SessionOp<void> append_with_flags(std::string mailbox, std::string message,
                                    std::vector<std::string> flags) override {
    // Message text and flags reach only `on_append`; a test that checks them must capture them
    // there.
    calls.push_back("append " + mailbox);
    if (!on_append) co_return fail(unscripted("append"));
    co_return on_append(mailbox, message, flags);
  }
  SessionOp<void> create_mailbox(std::string name) override {
    calls.push_back("create " + name);
    if (!on_create) co_return fail(unscripted("create"));
    co_return on_create(name);
  }
  SessionOp<void> rename_mailbox(std::string from, std::string to) override {
    calls.push_back("rename " + from + " " + to);
    if (!on_rename) co_return fail(unscripted("rename"));
    co_return on_rename(from, to);
  }
  SessionOp<void> delete_mailbox(std::string name) override {
    calls.push_back("delete " + name);
    if (!on_delete) co_return fail(unscripted("delete"));
    co_return on_delete(name);
  }
  SessionOp<std::vector<MailboxEntry>> list_mailboxes_special_use() override {
    calls.push_back("list-special-use");
    if (!on_list_special_use) co_return fail(unscripted("list-special-use"));
    co_return on_list_special_use();
  }
  // Like the quota call, this has no hook, so it is recorded and then fails.
  SessionOp<void> purge_mailbox(std::string mailbox) override {
    calls.push_back("purge " + mailbox);
    co_return fail(unscripted("purge"));
  }
  SessionOp<std::vector<std::uint32_t>> uid_search(std::string mailbox,
                                                   std::string criteria) override {
    calls.push_back("search " + mailbox + " " + criteria);
    if (!on_search) co_return fail(unscripted("search"));
    co_return on_search(mailbox, criteria);
  }
  SessionOp<std::vector<std::uint32_t>> uid_search_header(std::string mailbox, std::string name,
                                                          std::string value) override {
    calls.push_back("search-header " + mailbox + " " + name + " " + value);
    if (!on_search_header) co_return fail(unscripted("search-header"));
    co_return on_search_header(mailbox, name, value);
  }
  SessionOp<void> delete_uids(std::string mailbox, std::vector<std::uint32_t> uids) override {
    // The UIDs are not part of the entry; `on_delete_uids` gets them.
    calls.push_back("delete-uids " + mailbox);
    if (!on_delete_uids) co_return fail(unscripted("delete-uids"));
    co_return on_delete_uids(mailbox, uids);
  }
  SessionOp<ExactHeaderDelete> delete_exact_header_matches(std::string mailbox, std::string name,
                                                           std::string value) override {
    calls.push_back("delete-exact " + mailbox + " " + name + " " + value);
    if (!on_delete_exact) co_return fail(unscripted("delete-exact"));
    co_return on_delete_exact(mailbox, name, value);
  }
  SessionOp<std::vector<RawMessage>> fetch_headers_for_uids(
      std::string mailbox, std::vector<std::uint32_t> uids) override {
    // Records how many UIDs were asked for, not which: UIDs 4, 9 and 12 in INBOX give "for-uids
    // INBOX 3".
    calls.push_back("for-uids " + mailbox + " " + std::to_string(uids.size()));
    if (!on_for_uids) co_return fail(unscripted("for-uids"));
    co_return on_for_uids(mailbox, uids);
  }
  SessionOp<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>> fetch_header_field(
      std::string mailbox, std::vector<std::uint32_t> uids, std::string name) override {
    calls.push_back("header-field " + mailbox + " " + name);
    if (!on_header_field) co_return fail(unscripted("header-field"));
    co_return on_header_field(mailbox, uids, name);
  }
  boost::asio::awaitable<bool> supports_idle() override { co_return false; }
  // The answer of `supports_qresync`. A test may change it between calls, as the coroutine reads
  // it each time it runs.
  bool qresync = false;
  boost::asio::awaitable<bool> supports_qresync() override { co_return qresync; }
  // Fails at once without waiting, recording or touching the wake signal, in line with
  // `supports_idle` answering false.
  SessionOp<bool> wait_for_changes(std::string, core::Clock::Duration, WakeSignal&) override {
    co_return fail(unscripted("wait"));
  }
  // Only what a server answers to the session's fetch is kept of what `on_changed` gives.
  SessionOp<std::vector<RawMessage>> fetch_changed_since(std::string mailbox,
                                                         std::uint64_t modseq) override {
    calls.push_back("changed " + mailbox + " " + std::to_string(modseq));
    if (!on_changed) co_return fail(unscripted("changed"));
    auto changed = on_changed(mailbox, modseq);
    if (changed) {
      for (auto& m : *changed) {
        // Fields not named here fall back to their defaults, so a subject or Message-ID the script
        // filled in is dropped and code relying on them in a change fetch shows up in tests. The
        // new value is complete before it is assigned over `m`, so reading and moving from `m`
        // inside the braces is fine. A failed answer skips the loop and is passed on as it is.
        m = RawMessage{.uid = m.uid,
                       .modseq = m.modseq,
                       .flags = std::move(m.flags),
                       .attachment_hint = m.attachment_hint,
                       .delivery_status = m.delivery_status};
      }
    }
    co_return changed;
  }
  SessionOp<std::vector<std::uint32_t>> fetch_vanished_uids(
      std::string mailbox, std::uint32_t uid_validity, std::uint64_t modseq,
      std::vector<std::uint32_t> known) override {
    // `uid_validity` and the known UIDs go to the hook but not into the entry.
    calls.push_back("vanished " + mailbox + " " + std::to_string(modseq));
    if (!on_vanished) co_return fail(unscripted("vanished"));
    co_return on_vanished(mailbox, uid_validity, modseq, known);
  }
};

// The persisted index in memory, as the store would keep it.
class MemoryIndexStore final : public ImapIndexStore {
 public:
  // The data and switches are mutable because the store interface's methods are const, yet `apply`
  // and `clear` have to change them. The map is ordered, so `load` and `mailbox_heads` answer in
  // mailbox name order.
  mutable std::map<std::string, PersistedMailbox> mailboxes;
  // Counted on entry, so loads that are held or that fail are included; `applies` likewise counts
  // failed writes.
  mutable int loads = 0;
  mutable int applies = 0;
  mutable std::vector<std::string> cleared;
  mutable bool fail_apply = false;
  // Fails `mailbox_heads` too, but only while `tells_heads` is on, because that switch is checked
  // first.
  mutable bool fail_load = false;
  // Off: answers no heads, as a store that cannot tell them (the backend then loads).
  mutable bool tells_heads = false;
  // On: as the account's store, which writes a pass's entries with its batch.
  mutable bool stores_batches = false;
  mutable int head_reads = 0;
  // Set: a load waits for one notification of it before it answers (a slow load).
  WakeSignal* hold_load = nullptr;

  Answer<std::vector<PersistedMailbox>> load() const override {
    ++loads;
    // The wait comes before both the failure check and the copying. A test can therefore start a
    // load, change `mailboxes` or set `fail_load`, then notify, and the load answers from the
    // later state.
    if (hold_load) co_await hold_load->wait();
    if (fail_load) co_return fail(core::ProviderError::store("IMAP index: load failed"));
    std::vector<PersistedMailbox> out;
    for (const auto& [name, m] : mailboxes) out.push_back(m);
    co_return out;
  }
  Answer<std::optional<std::vector<StoredMailbox>>> mailbox_heads() const override {
    if (!tells_heads) co_return std::optional<std::vector<StoredMailbox>>();
    ++head_reads;
    if (fail_load) co_return fail(core::ProviderError::store("IMAP index: load failed"));
    std::vector<StoredMailbox> out;
    for (const auto& [name, m] : mailboxes) {
      // Mailboxes with no entries are left out here, though `load` returns them. One arises when
      // `apply` removes the last entry, or is called with nothing to insert for a new name.
      if (!m.entries.empty()) out.push_back(StoredMailbox{name, m.uid_validity});
    }
    co_return std::optional(std::move(out));
  }
  Answer<void> apply(std::string mailbox, std::uint32_t uid_validity,
                     std::vector<std::pair<std::uint32_t, core::json::Value>> upserts,
                     std::vector<std::uint32_t> removals) const override {
    ++applies;
    // Returns before anything is touched, so a failed write leaves the earlier contents whole.
    if (fail_apply) co_return fail(core::ProviderError::store("IMAP index: disk full"));
    auto& m = mailboxes[mailbox];
    m.mailbox = mailbox;
    // UIDs have meaning only under one UIDVALIDITY. When it changes, the old entries may name
    // different messages, so they go before the new ones are added. The comparison must precede
    // the assignment below, or the change would not be seen.
    if (m.uid_validity != uid_validity) m.entries.clear();
    m.uid_validity = uid_validity;
    for (auto& [uid, value] : upserts) {
      // Erasing before appending keeps one entry per UID; if a batch holds the same UID twice, the
      // later value stays.
      std::erase_if(m.entries, [&](const auto& e) { return e.first == uid; });
      m.entries.emplace_back(uid, std::move(value));
    }
    // Removals come after the inserts, so a UID in both lists ends up gone. With entries 1 and 2,
    // upserts 3 and 2 and removal 1, the list goes to 1, 3, 2, then 3, 2, and the sort below makes
    // it 2, 3.
    for (std::uint32_t uid : removals) {
      std::erase_if(m.entries, [&](const auto& e) { return e.first == uid; });
    }
    std::sort(m.entries.begin(), m.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    co_return Result<void, core::ProviderError>();
  }
  bool stores_sync_batches() const override { return stores_batches; }
  Answer<void> clear(std::string mailbox) const override {
    // Noted even if the mailbox is not stored, in which case the erase does nothing. The fail
    // switches do not affect this method.
    cleared.push_back(mailbox);
    mailboxes.erase(mailbox);
    co_return Result<void, core::ProviderError>();
  }
  // What threads_for_references answers: the stored thread ("imap/...") of a Message-ID as
  // asked; every query is kept, in order.
  mutable std::map<std::string, std::string> reference_threads;
  mutable std::vector<std::vector<std::string>> reference_queries;
  Answer<std::vector<std::pair<std::string, core::ThreadId>>> threads_for_references(
      std::vector<std::string> references) const override {
    reference_queries.push_back(references);
    std::vector<std::pair<std::string, core::ThreadId>> out;
    // Answers follow the order asked. A reference with no stored thread is left out instead of
    // paired with an empty id, so the result can be shorter than the query; one asked twice is
    // answered twice.
    for (const auto& r : references) {
      if (auto it = reference_threads.find(r); it != reference_threads.end()) {
        out.emplace_back(r, core::ThreadId{it->second});
      }
    }
    co_return out;
  }
};

// Accepts submissions unless told to fail the next one; the probe reports Ok regardless of that
// switch.
class RecordingSmtp final : public SmtpSubmission {
 public:
  // Raw messages as handed over, including those whose submission then failed.
  std::vector<std::string> submitted;
  std::optional<SmtpSubmitError> fail_next;
  // Copied into every successful answer and not cleared afterwards, so it applies until the test
  // changes it.
  std::vector<std::string> rejected;

  boost::asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> smtp_submit(
      std::string raw) override {
    submitted.push_back(raw);
    // Moving the error out leaves the optional engaged, so `reset` is needed to make the failure
    // happen once. The next submission then succeeds unless the test sets it again.
    if (fail_next) {
      auto e = std::move(*fail_next);
      fail_next.reset();
      co_return fail(std::move(e));
    }
    co_return SmtpAccepted{rejected};
  }
  boost::asio::awaitable<core::SubmissionProbe> smtp_probe() override {
    co_return core::submission_probe::Ok{};
  }
};

// A send journal in memory with the state rules of the store's journal.
class MemoryJournal final : public sending::SendJournal {
 public:
  // State is not stored but worked out from these fields by `state_of`. `retained` holds the
  // reference given to `accepted` until `draft_purged` clears it; `sent_ref` holds the one given
  // to `filed` and has no part in the state.
  struct Record {
    std::optional<std::string> message_id;
    std::optional<std::string> retained;
    std::optional<std::string> sent_ref;
    bool filed = false;
    bool filing_failed = false;
  };
  std::map<std::string, Record> records;
  std::vector<std::string> calls;
  bool fail_lookup = false;

  // Filed outranks a failed filing, which outranks acceptance. A send goes Submitted after
  // `record_intent`, Accepted after `accepted`, FilingFailed after `filing_failed`, then
  // FiledRetained after a later `filed`, since the retained reference is still there, and at last
  // Filed after `draft_purged`.
  static sending::SendRecordState state_of(const Record& r) {
    if (r.filed)
      return r.retained ? sending::SendRecordState::FiledRetained : sending::SendRecordState::Filed;
    if (r.filing_failed) return sending::SendRecordState::FilingFailed;
    return r.retained ? sending::SendRecordState::Accepted : sending::SendRecordState::Submitted;
  }
  // Reads the state without adding to `calls`, so a test can check it freely; `nullopt` means no
  // record exists.
  std::optional<sending::SendRecordState> state(const std::string& d) const {
    auto it = records.find(d);
    if (it == records.end()) return std::nullopt;
    return state_of(it->second);
  }

  boost::asio::awaitable<sending::JournalResult<std::optional<sending::SendRecordState>>> lookup(
      std::string d) override {
    calls.push_back("lookup " + d);
    // Only `lookup` heeds this switch; the other journal operations go on working.
    if (fail_lookup) co_return fail(std::string("journal offline"));
    co_return state(d);
  }
  boost::asio::awaitable<sending::JournalResult<std::optional<sending::SendRecordState>>>
  record_intent(std::string d, std::optional<std::string> mid) override {
    calls.push_back("record_intent " + d);
    // An existing record is left untouched and its state returned, so a repeated intent does not
    // replace the first Message-ID or reset progress. An empty optional tells the caller that the
    // intent is newly written.
    if (auto s = state(d)) co_return std::optional<sending::SendRecordState>(*s);
    records[d] = Record{mid, {}, {}, false, false};
    co_return std::optional<sending::SendRecordState>();
  }
  boost::asio::awaitable<sending::JournalResult<std::optional<std::string>>> recorded_message_id(
      std::string d) override {
    calls.push_back("recorded_message_id " + d);
    auto it = records.find(d);
    // Empty both for an unknown key and for a record made without a Message-ID; the answer does
    // not tell these apart.
    co_return it == records.end() ? std::nullopt : it->second.message_id;
  }
  boost::asio::awaitable<sending::JournalResult<void>> release(std::string d) override {
    calls.push_back("release " + d);
    // Forgets the record in whatever state it is, so a later `record_intent` for the same key
    // starts afresh. An unknown key is no error.
    records.erase(d);
    co_return sending::JournalResult<void>();
  }
  boost::asio::awaitable<sending::JournalResult<void>> accepted(std::string d,
                                                                std::string ref) override {
    calls.push_back("accepted " + d);
    auto& r = records[d];
    // Once filed, a late acceptance is ignored; storing its reference would turn a Filed record
    // back into FiledRetained and bring it back into `pending`.
    if (!r.filed) r.retained = ref;
    co_return sending::JournalResult<void>();
  }
  boost::asio::awaitable<sending::JournalResult<void>> filed(
      std::string d, std::optional<std::string> ref) override {
    calls.push_back("filed " + d);
    // Indexing creates the record if none exists. `retained` is kept, because filing the sent copy
    // and purging the draft are separate steps, and an earlier `filing_failed` mark may stay since
    // filed outranks it.
    auto& r = records[d];
    r.filed = true;
    r.sent_ref = ref;
    co_return sending::JournalResult<void>();
  }
  boost::asio::awaitable<sending::JournalResult<void>> filing_failed(std::string d) override {
    calls.push_back("filing_failed " + d);
    auto& r = records[d];
    // A failure reported after a successful filing changes nothing.
    if (!r.filed) r.filing_failed = true;
    co_return sending::JournalResult<void>();
  }
  boost::asio::awaitable<sending::JournalResult<void>> draft_purged(std::string d) override {
    calls.push_back("draft_purged " + d);
    // For a filed record this is the last step: FiledRetained becomes Filed and `pending` stops
    // listing it.
    records[d].retained.reset();
    co_return sending::JournalResult<void>();
  }
  boost::asio::awaitable<sending::JournalResult<std::vector<sending::PendingSend>>> pending()
      override {
    calls.push_back("pending");
    std::vector<sending::PendingSend> out;
    for (const auto& [d, r] : records) {
      const auto s = state_of(r);
      // Only Filed counts as finished. FiledRetained is still listed, as its retained reference
      // has not been cleared yet. The list comes in key order, not in the order of sending.
      if (s != sending::SendRecordState::Filed)
        out.push_back(sending::PendingSend{d, r.message_id, s});
    }
    co_return out;
  }
};

// Runs a coroutine to completion on `ctx` (no real I/O involved for fakes).
template <class T>
T run_fake(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  // Drives the context until the operation has had its chance to finish. An operation waiting for
  // something that no queued work will supply, such as a held load nobody notifies, ends in the
  // failure below.
  auto done = orlin::testing::run_now(ctx, std::move(op));
  // This asks whether the coroutine finished, not whether it succeeded: a `Result` holding an
  // error is returned to the test like any other value. `ADD_FAILURE` lets execution go on, and
  // there is no `T` to return, so the abort ends the whole test program.
  if (!done || !*done) {
    ADD_FAILURE() << "the operation did not finish";
    std::abort();
  }
  // A void operation has nothing to return. Otherwise the value is moved out of the local `done`,
  // which also allows types that cannot be copied.
  if constexpr (!std::is_void_v<T>) return std::move(**done);
}

// A fetched header record; without a subject each Message-ID gets one of its own, so
// unrelated messages do not thread together by subject.
inline RawMessage raw(std::uint32_t uid, std::string mid, std::string subject = "",
                      std::vector<std::string> flags = {}) {
  RawMessage m;
  m.uid = uid;
  // Must come before `mid` is moved into the record on the next line, or the default subject would
  // lose the id. `raw(7, "a@x")` gets the subject "About a@x".
  m.subject = subject.empty() ? "About " + mid : std::move(subject);
  m.message_id = std::move(mid);
  m.from = "Alice <alice@example.test>";
  // Sender and date are the same for every record, so a test that depends on date order or on
  // different senders has to set them on the returned message.
  m.date = "Mon, 1 Jan 2024 10:00:00 +0000";
  m.flags = std::move(flags);
  return m;
}

}  // namespace orlin::imap::test
