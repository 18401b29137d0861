#pragma once
// The IMAP session of one account: the `ImapSession` interface the IMAP backend talks to,
// and `AsyncImapSession`, its one implementation over a single IMAP connection.
//
// Every IMAP operation locks the account's one connection for its run (operations never
// interleave on the wire), selects the mailbox it needs itself, and fails with a
// SessionError whose text names the IMAP command. A Network failure discards the connection;
// the next operation then fails with Auth "not connected — call login() first" until login()
// succeeds again. A mutation whose connection breaks after its command was handed over is
// reported with the "[send-uncertain] IMAP {verb} outcome unknown: ..." text and never
// retried. An operation abandoned half way (its caller stops waiting) drops the connection,
// so nobody ever reads the rest of its answer as their own.
//
// Mailbox names travel as quoted strings (RFC 3501 §4.3); a name with CR or LF is refused
// before anything is written; no literals, no modified UTF-7.
//
// Threads: the session is shared by the account's tasks; its operations may be awaited from
// several tasks at once and are serialised by the connection lock. Awaiting coroutines must
// be serialised themselves (a spawned task or a single-threaded context).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/account_trust.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "core/runtime.h"
#include "imap/client.h"
#include "imap/config.h"
#include "imap/fetch_record.h"
#include "imap/session_error.h"
#include "imap/stream.h"
#include "imap/wake_signal.h"

namespace orlin::imap {

template <class T>
using SessionOp = boost::asio::awaitable<Result<T, SessionError>>;

// What SELECT reported.
struct MailboxStatus {
  std::uint32_t uid_validity = 0;  // 0 when the server sent none
  std::uint32_t uid_next = 1;      // 1 when the server sent none
  std::optional<std::uint64_t> highest_modseq;
  bool operator==(const MailboxStatus&) const = default;
};

// What STATUS reported of a mailbox: the numbers SELECT would report, and how many
// messages it holds.
struct MailboxPeek {
  MailboxStatus status;
  std::uint32_t messages = 0;
  bool operator==(const MailboxPeek&) const = default;
};

// One mailbox of a LIST answer.
struct MailboxEntry {
  std::string name;
  std::optional<std::string> delimiter;  // absent for NIL
  std::vector<std::string> attributes;   // each through name_attribute_to_string
  bool operator==(const MailboxEntry&) const = default;
};

// What delete_exact_header_matches removed, and in which mailbox generation.
struct ExactHeaderDelete {
  std::vector<std::uint32_t> deleted;  // ascending, no duplicates
  std::uint32_t uid_validity = 0;
  bool operator==(const ExactHeaderDelete&) const = default;
};

// Which FETCH answers of one command are kept. A server may send FETCH responses nobody asked
// for (RFC 3501 §7.4.2), and a broken or hostile one sends UIDs it does not have: an answer
// without a UID, with UID 0, at or above the mailbox's UIDNEXT (when SELECT reported one),
// outside the asked set, at or below `above`, or for a UID already answered in this command
// is dropped as it arrives.
struct FetchAnswerFilter {
  std::vector<std::uint32_t> asked;  // sorted; empty: any UID (unless `range` is set)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;  // asked as one range
  std::optional<std::uint32_t> above;
  std::optional<std::uint32_t> uid_next;

  bool accepts(std::uint32_t uid) const;
};

// What one command produced before its tagged OK.
struct TaggedReply {
  std::vector<FetchData> fetched;
  std::vector<std::uint32_t> search_hits;    // every SEARCH number, in order, duplicates kept
  std::vector<std::uint32_t> uid_validities;  // UIDVALIDITY codes of untagged status responses
  std::vector<VanishedData> vanished;         // every VANISHED response, in order
};

// The flags and modification sequence of one message.
struct UidFlagState {
  std::optional<std::uint64_t> modseq;
  std::vector<std::string> flags;
  bool operator==(const UidFlagState&) const = default;
};

// The operations the IMAP backend uses, in this order. SMTP submission lives beside them in
// the SMTP half of the session.
class ImapSession {
 public:
  virtual ~ImapSession() = default;

  virtual SessionOp<core::MailboxQuota> mailbox_storage_quota() = 0;
  virtual SessionOp<void> login() = 0;
  virtual boost::asio::awaitable<void> logout() = 0;
  virtual SessionOp<MailboxStatus> select(std::string mailbox) = 0;
  // select(), except that the selection this connection holds of `mailbox` is read again
  // while the server has reported no change to it since: consecutive steps of one backfill
  // share a single SELECT. A session without such a record selects.
  virtual SessionOp<MailboxStatus> select_held(std::string mailbox) {
    co_return co_await select(std::move(mailbox));
  }
  // STATUS of a mailbox other than the selected one (RFC 3501 §6.3.10), with HIGHESTMODSEQ
  // when the server has CONDSTORE (RFC 7162 §3.1.6): whether it moved, without the cost of
  // selecting it. None when the session cannot tell that way (the mailbox is the selected
  // one, which STATUS should not be asked of); the caller then selects it.
  virtual SessionOp<std::optional<MailboxPeek>> peek_mailbox(std::string /*mailbox*/) {
    co_return std::optional<MailboxPeek>{};
  }
  // What the last SELECT or STATUS of `mailbox` reported, while a change wait would still
  // compare against it.
  virtual std::optional<MailboxStatus> last_seen(const std::string& /*mailbox*/) {
    return std::nullopt;
  }
  virtual SessionOp<std::vector<std::string>> list_mailboxes() = 0;
  virtual SessionOp<std::vector<RawMessage>> fetch_headers_since(std::string mailbox,
                                                                std::uint32_t uid) = 0;
  virtual SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_headers_newest(
      std::string mailbox, std::size_t count) = 0;
  virtual SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_headers_seq_range(
      std::string mailbox, std::uint32_t start, std::uint32_t end) = 0;
  // fetch_headers_seq_range for a window whose messages are about to be read whole: a
  // session may bring the smaller ones' bodies along (fetch_headers_newest may too) and
  // hand them over through take_window_bodies. One that brings none reads the headers.
  virtual SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_window_seq_range(
      std::string mailbox, std::uint32_t start, std::uint32_t end) {
    co_return co_await fetch_headers_seq_range(std::move(mailbox), start, end);
  }
  // The bodies, by UID, that the last fetch_headers_newest or fetch_window_seq_range of
  // `mailbox` brought along with the headers it answered; handed over once.
  virtual std::map<std::uint32_t, std::string> take_window_bodies(const std::string& /*mailbox*/) {
    return {};
  }
  // fetch_window_seq_range ahead of its caller: the answer is kept for the next
  // fetch_window_seq_range of the same mailbox and range, which takes it instead of asking
  // the server while the mailbox's sequence numbers still name the same messages (its
  // selection then and now, each with no change notice since, report the same UIDVALIDITY,
  // UIDNEXT, EXISTS and, with CONDSTORE, HIGHESTMODSEQ), and asks as usual otherwise. One answer is kept per mailbox, and a
  // failed read keeps none. A session that keeps none does nothing.
  virtual SessionOp<void> prefetch_headers_seq_range(std::string /*mailbox*/,
                                                     std::uint32_t /*start*/,
                                                     std::uint32_t /*end*/) {
    co_return Result<void, SessionError>();
  }
  // A copy of what prefetch_headers_seq_range keeps for `mailbox` (the answer stays kept):
  // its messages, the bodies it brought along and the UIDVALIDITY it was read under; none
  // when nothing is kept.
  struct ReadAhead {
    std::uint32_t uid_validity = 0;
    std::vector<RawMessage> messages;
    std::map<std::uint32_t, std::string> bodies;
  };
  virtual std::optional<ReadAhead> read_ahead_copy(const std::string& /*mailbox*/) {
    return std::nullopt;
  }
  // A new session of the same account over a connection of its own, not logged in yet: the
  // backend reads a large mailbox's backfill over it, so that the mailbox stays selected
  // there while the passes of the other mailboxes select theirs. None when the session
  // cannot open another connection.
  virtual std::shared_ptr<ImapSession> open_sibling() { return nullptr; }
  virtual SessionOp<std::optional<std::uint64_t>> message_rfc822_size(std::string mailbox,
                                                                      std::uint32_t uid) = 0;
  virtual SessionOp<std::string> fetch_body(std::string mailbox, std::uint32_t uid) = 0;
  // The bodies of several messages of one mailbox, by UID, as fetch_body reads each (never
  // setting \Seen); a UID the server does not answer for (expunged, never existed) is absent.
  virtual SessionOp<std::map<std::uint32_t, std::string>> fetch_bodies(
      std::string mailbox, std::vector<std::uint32_t> uids) = 0;
  // RFC822.SIZE of several messages of one mailbox, by UID, asked once for all of them; a
  // UID the server does not answer for is absent. Lets a reader leave out bodies too large
  // to hold and bound each body fetch by bytes.
  virtual SessionOp<std::map<std::uint32_t, std::uint64_t>> fetch_sizes(
      std::string mailbox, std::vector<std::uint32_t> uids) = 0;
  virtual SessionOp<void> store_flags(std::string mailbox, std::uint32_t uid,
                                      std::vector<std::string> add,
                                      std::vector<std::string> remove) = 0;
  virtual SessionOp<void> move_uid(std::string from, std::uint32_t uid, std::string to) = 0;
  virtual SessionOp<void> append_with_flags(std::string mailbox, std::string message,
                                            std::vector<std::string> flags) = 0;
  virtual SessionOp<void> create_mailbox(std::string name) = 0;
  virtual SessionOp<void> rename_mailbox(std::string from, std::string to) = 0;
  virtual SessionOp<void> delete_mailbox(std::string name) = 0;
  virtual SessionOp<std::vector<MailboxEntry>> list_mailboxes_special_use() = 0;
  virtual SessionOp<void> purge_mailbox(std::string mailbox) = 0;
  virtual SessionOp<std::vector<std::uint32_t>> uid_search(std::string mailbox,
                                                           std::string criteria) = 0;
  virtual SessionOp<std::vector<std::uint32_t>> uid_search_header(std::string mailbox,
                                                                  std::string name,
                                                                  std::string value) = 0;
  virtual SessionOp<void> delete_uids(std::string mailbox, std::vector<std::uint32_t> uids) = 0;
  virtual SessionOp<ExactHeaderDelete> delete_exact_header_matches(std::string mailbox,
                                                                   std::string name,
                                                                   std::string value) = 0;
  virtual SessionOp<std::vector<RawMessage>> fetch_headers_for_uids(
      std::string mailbox, std::vector<std::uint32_t> uids) = 0;
  virtual SessionOp<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>>
  fetch_header_field(std::string mailbox, std::vector<std::uint32_t> uids, std::string name) = 0;
  virtual boost::asio::awaitable<bool> supports_idle() = 0;
  // Whether the server advertises QRESYNC (RFC 7162).
  virtual boost::asio::awaitable<bool> supports_qresync() = 0;
  // `interrupt` must outlive the wait. True as well when the mailbox already moved past the
  // status the last `select` of it reported: a change that lands between that look and the
  // wait's own SELECT is absorbed by that SELECT and no IDLE notice would ever tell of it.
  // An interrupted wait answers false without selecting again: its caller reads the mailbox.
  virtual SessionOp<bool> wait_for_changes(std::string mailbox, core::Clock::Duration limit,
                                           WakeSignal& interrupt) = 0;
  // fetch_changed_since and fetch_vanished_uids answer for the connection's selection of
  // the mailbox while the server has reported no change to it (the caller's pass selected
  // it just before): what other clients do after that SELECT is above the HIGHESTMODSEQ it
  // reported, and is for the next pass. Without such a selection they select the mailbox.
  // fetch_changed_since brings what changes on a message the caller has registered (the
  // header of a UID never changes, RFC 3501 §2.3.1.1): each changed message's UID, flags and
  // modification sequence and the hints its Content-Type gives (attachment_hint,
  // delivery_status), nothing else; its Message-ID is left empty.
  virtual SessionOp<std::vector<RawMessage>> fetch_changed_since(std::string mailbox,
                                                                 std::uint64_t modseq) = 0;
  // `known_uids`: the UIDs the caller knows the mailbox to hold; VANISHED ranges are
  // expanded over these only, so a reply such as 1:4294967295 costs nothing.
  virtual SessionOp<std::vector<std::uint32_t>> fetch_vanished_uids(
      std::string mailbox, std::uint32_t uid_validity, std::uint64_t modseq,
      std::vector<std::uint32_t> known_uids) = 0;
  // What the two above answer from one mark, asked in turn; a session that can ask both in
  // one command does.
  struct ChangesSince {
    std::vector<RawMessage> changed;
    std::vector<std::uint32_t> vanished;
  };
  virtual SessionOp<ChangesSince> fetch_changes_and_vanished(std::string mailbox,
                                                             std::uint32_t uid_validity,
                                                             std::uint64_t modseq,
                                                             std::vector<std::uint32_t> known_uids);
};

class AsyncImapSession;

// The held connection lock. Dropping it while armed discards the connection first, so an
// operation abandoned half way never leaves a command's answer for the next one to read.
class SessionGuard {
 public:
  SessionGuard(AsyncImapSession& session) : session_(&session) {}
  SessionGuard(SessionGuard&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)), armed_(other.armed_) {}
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard();

  // The live connection, or null (a guard over no connection has nothing to drop, so an
  // operation may return at once without disarming it).
  ImapClient* client();
  void disarm() { armed_ = false; }
  void discard();

  // Ends a mutation: disarms; a Network error discards the connection and, when the
  // mutation was in flight, becomes the uncertain-outcome failure naming `verb`.
  SessionError settle_mutation(std::string_view verb, SessionError error, bool in_flight);

  // Ends any operation's result: disarms, discards the connection on a Network failure.
  template <class T>
  Result<T, SessionError> finish(Result<T, SessionError> r) {
    disarm();
    if (!r && r.error().kind == SessionError::Kind::Network) discard();
    return r;
  }
  // For mutations.
  template <class T>
  Result<T, SessionError> finish_mutation(std::string_view verb, Result<T, SessionError> r,
                                          bool in_flight) {
    if (r) {
      disarm();
      return r;
    }
    return fail(settle_mutation(verb, std::move(r).error(), in_flight));
  }

 private:
  AsyncImapSession* session_;
  bool armed_ = true;
};

struct SessionOptions {
  core::Clock* clock = &core::real_clock();
};

class AsyncImapSession final : public ImapSession {
 public:
  // Opens nothing; the first login() connects. The executor runs the session's locks.
  AsyncImapSession(const boost::asio::any_io_executor& ex, ImapConfig config,
                   SessionOptions options = {});
  ~AsyncImapSession() override;

  // Replaces the trust (before the session is shared).
  AsyncImapSession& with_trust(auth::AccountTrustPtr trust);

  const ImapConfig& config() const { return config_; }
  const auth::AccountTrustPtr& trust() const { return trust_; }
  core::Clock& clock() { return *clock_; }
  const IdleFlag& idle_flag() const { return idle_; }
  const std::shared_ptr<LiteralOut>& staged_literal() const { return literal_; }
  bool skip_internaldate() const { return skip_internaldate_.load(); }

  boost::asio::awaitable<SessionGuard> lock_session();
  boost::asio::awaitable<bool> has_capability(std::string name);

  SessionOp<core::MailboxQuota> mailbox_storage_quota() override;
  SessionOp<void> login() override;
  boost::asio::awaitable<void> logout() override;
  SessionOp<MailboxStatus> select(std::string mailbox) override;
  SessionOp<MailboxStatus> select_held(std::string mailbox) override;
  SessionOp<std::optional<MailboxPeek>> peek_mailbox(std::string mailbox) override;
  std::optional<MailboxStatus> last_seen(const std::string& mailbox) override;
  SessionOp<std::vector<std::string>> list_mailboxes() override;
  SessionOp<std::vector<RawMessage>> fetch_headers_since(std::string mailbox,
                                                        std::uint32_t uid) override;
  SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_headers_newest(
      std::string mailbox, std::size_t count) override;
  SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_headers_seq_range(
      std::string mailbox, std::uint32_t start, std::uint32_t end) override;
  SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> fetch_window_seq_range(
      std::string mailbox, std::uint32_t start, std::uint32_t end) override;
  std::map<std::uint32_t, std::string> take_window_bodies(const std::string& mailbox) override;
  SessionOp<void> prefetch_headers_seq_range(std::string mailbox, std::uint32_t start,
                                             std::uint32_t end) override;
  std::optional<ReadAhead> read_ahead_copy(const std::string& mailbox) override;
  std::shared_ptr<ImapSession> open_sibling() override;
  SessionOp<std::optional<std::uint64_t>> message_rfc822_size(std::string mailbox,
                                                              std::uint32_t uid) override;
  SessionOp<std::string> fetch_body(std::string mailbox, std::uint32_t uid) override;
  SessionOp<std::map<std::uint32_t, std::string>> fetch_bodies(
      std::string mailbox, std::vector<std::uint32_t> uids) override;
  SessionOp<std::map<std::uint32_t, std::uint64_t>> fetch_sizes(
      std::string mailbox, std::vector<std::uint32_t> uids) override;
  SessionOp<void> store_flags(std::string mailbox, std::uint32_t uid,
                              std::vector<std::string> add,
                              std::vector<std::string> remove) override;
  SessionOp<void> move_uid(std::string from, std::uint32_t uid, std::string to) override;
  SessionOp<void> append_with_flags(std::string mailbox, std::string message,
                                    std::vector<std::string> flags) override;
  SessionOp<void> create_mailbox(std::string name) override;
  SessionOp<void> rename_mailbox(std::string from, std::string to) override;
  SessionOp<void> delete_mailbox(std::string name) override;
  SessionOp<std::vector<MailboxEntry>> list_mailboxes_special_use() override;
  SessionOp<void> purge_mailbox(std::string mailbox) override;
  SessionOp<std::vector<std::uint32_t>> uid_search(std::string mailbox,
                                                   std::string criteria) override;
  SessionOp<std::vector<std::uint32_t>> uid_search_header(std::string mailbox, std::string name,
                                                          std::string value) override;
  SessionOp<void> delete_uids(std::string mailbox, std::vector<std::uint32_t> uids) override;
  SessionOp<ExactHeaderDelete> delete_exact_header_matches(std::string mailbox,
                                                           std::string name,
                                                           std::string value) override;
  SessionOp<std::vector<RawMessage>> fetch_headers_for_uids(
      std::string mailbox, std::vector<std::uint32_t> uids) override;
  SessionOp<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>> fetch_header_field(
      std::string mailbox, std::vector<std::uint32_t> uids, std::string name) override;
  boost::asio::awaitable<bool> supports_idle() override;
  boost::asio::awaitable<bool> supports_qresync() override;
  SessionOp<bool> wait_for_changes(std::string mailbox, core::Clock::Duration limit,
                                   WakeSignal& interrupt) override;
  SessionOp<std::vector<RawMessage>> fetch_changed_since(std::string mailbox,
                                                         std::uint64_t modseq) override;
  SessionOp<std::vector<std::uint32_t>> fetch_vanished_uids(
      std::string mailbox, std::uint32_t uid_validity, std::uint64_t modseq,
      std::vector<std::uint32_t> known_uids) override;
  // On an unchanged QRESYNC selection of the mailbox, one UID FETCH with CHANGEDSINCE and
  // VANISHED (RFC 7162 §3.2.6) answers both: the changed messages and the expunges.
  SessionOp<ChangesSince> fetch_changes_and_vanished(std::string mailbox,
                                                     std::uint32_t uid_validity,
                                                     std::uint64_t modseq,
                                                     std::vector<std::uint32_t> known_uids) override;

  // The EXISTS count of a plain SELECT.
  SessionOp<std::uint32_t> mailbox_exists(std::string mailbox);

 private:
  friend class SessionGuard;

  using Bodies = std::map<std::uint32_t, std::string>;
  // With `bodies`, the window's smaller messages come whole into it (header_fetch).
  SessionOp<std::vector<RawMessage>> fetch_seq_range_inner(std::string mailbox, std::uint32_t start,
                                                          std::uint32_t end, Bodies* bodies);
  SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> read_seq_range(
      std::string mailbox, std::uint32_t start, std::uint32_t end, Bodies* bodies);
  // Keeps what a window read brought along for take_window_bodies.
  void keep_window_bodies(const std::string& mailbox, Bodies bodies);
  // What numbers the messages of a selection. RFC 3501 §2.3.1.1: UIDNEXT moves whenever a
  // message is added, and only then, so under one UIDVALIDITY an equal UIDNEXT and EXISTS
  // mean that nothing was added or expunged: the same messages in the same order.
  // With CONDSTORE the highest modification sequence is part of it: a flag changed while the
  // mailbox was not selected leaves UIDNEXT and EXISTS as they were, and an answer read
  // before it would store the old flags under a mark that is past the change.
  struct Numbering {
    std::uint32_t uid_validity = 0;
    std::uint32_t uid_next = 0;
    std::uint32_t exists = 0;
    std::optional<std::uint64_t> highest_modseq;
    bool operator==(const Numbering&) const = default;
  };
  // The numbering of the connection's unchanged selection of `mailbox`
  // (ImapClient::unchanged_selection), read under the connection lock; none without one.
  boost::asio::awaitable<std::optional<Numbering>> held_numbering(std::string mailbox);
  // One header FETCH (`command_head` + the item list) after selecting `mailbox`; answers
  // pass `filter` (its UIDNEXT taken from the SELECT), and up to `expected` of them are
  // allowed for beyond the client's floor. With `bodies`, the FETCH asks flags, dates and
  // sizes only, the messages up to a size come whole by UID (into `bodies`, their header
  // fields read from them) and the others' header fields are asked by UID.
  SessionOp<std::vector<RawMessage>> header_fetch(std::string mailbox, std::string command_head,
                                                  FetchAnswerFilter filter, std::size_t expected,
                                                  Bodies* bodies = nullptr);
  SessionError note_header_fetch(std::string_view command, SessionError error);
  SessionOp<bool> poll_for_changes(std::string mailbox, core::Clock::Duration limit,
                                   WakeSignal& interrupt);
  void install_capabilities(const std::vector<std::string>& caps);
  void unlock();

  boost::asio::any_io_executor ex_;
  ImapConfig config_;
  core::Clock* clock_;
  auth::AccountTrustPtr trust_;
  IdleFlag idle_;
  std::shared_ptr<LiteralOut> literal_;
  std::unique_ptr<ImapClient> connection_;
  // The connection lock: a token channel of one slot. Locking sends the token (waiting while
  // it is taken); unlocking takes it back.
  core::Channel<bool> lock_;
  std::mutex capabilities_mutex_;
  std::set<std::string> capabilities_;
  std::atomic<bool> skip_internaldate_{false};
  // What `select` (or STATUS) last reported per mailbox: the baseline a change wait compares
  // its own SELECT with. Dropped once a wait reports a change, until the caller looks again.
  std::mutex seen_mutex_;
  std::map<std::string, MailboxStatus, std::less<>> seen_;
  // The STATUS answers of mailboxes peeked along with another (peek_mailbox), each kept for
  // one later peek of its own mailbox while the connection has sent nothing since.
  struct PeekedAlong {
    std::uint64_t connection = 0;  // ImapClient::serial
    std::uint64_t mark = 0;        // ImapClient::commands_sent when they came
    core::Clock::TimePoint at{};
    std::map<std::string, MailboxPeek, std::less<>> answers;
  };
  PeekedAlong peeked_along_;  // under the connection lock, as is peek_order_
  // The mailboxes peeked so far, in the order the passes peek them.
  std::vector<std::string> peek_order_;
  std::string last_peeked_;
  // The answer kept for `mailbox` while it is still good, taken out.
  std::optional<MailboxPeek> take_peeked_along(const ImapClient& c, std::string_view mailbox);
  // Files `mailbox` in peek_order_ (after the last one peeked) and returns its place.
  std::size_t note_peek_order(const std::string& mailbox);
  // The answers prefetch_headers_seq_range read ahead, by mailbox, each with the numbering
  // it was read under.
  struct PrefetchedHeaders {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    Numbering numbering;
    std::pair<std::vector<RawMessage>, std::uint32_t> answer;
    Bodies bodies;
  };
  std::mutex prefetched_mutex_;  // guards prefetched_ and window_bodies_
  std::map<std::string, PrefetchedHeaders, std::less<>> prefetched_;
  std::map<std::string, Bodies, std::less<>> window_bodies_;
};

// ---- module functions (on a connection whose lock the caller holds) ----

// A mailbox name as a quoted string, or Remote "refusing to {verb} {name:?}: the name
// contains a line break".
Result<std::string, SessionError> quote_mailbox(std::string_view verb, std::string_view name);

// Debug quoting for refusal texts: double quotes around, backslash and double quote escaped,
// \n \r \t and other control characters escaped.
std::string debug_quote(std::string_view s);

// SELECT (with " (CONDSTORE)" when asked) read to its completion.
boost::asio::awaitable<Result<SelectionRecord, SessionError>> tagged_select(ImapClient& client,
                                                                          std::string_view mailbox,
                                                                          bool condstore);
// tagged_select and whether CONDSTORE is in force (asked and HIGHESTMODSEQ reported); the
// connection's unchanged selection of the mailbox (ImapClient::unchanged_selection) is used
// without a new SELECT.
boost::asio::awaitable<Result<std::pair<SelectionRecord, bool>, SessionError>> select_for_fetch(
    ImapClient& client, std::string_view mailbox, bool condstore);

// Sends the command and reads to its tagged completion. With a filter, only the FETCH
// answers it accepts are kept (each UID once); without one, every FETCH answer is.
boost::asio::awaitable<Result<TaggedReply, SessionError>> run_tagged(
    ImapClient& client, std::string_view command, const FetchAnswerFilter* filter = nullptr);
boost::asio::awaitable<Result<TaggedReply, SessionError>> read_tagged(
    ImapClient& client, std::string_view tag, std::string_view verb,
    const FetchAnswerFilter* filter = nullptr);
boost::asio::awaitable<Result<std::vector<FetchData>, SessionError>> tagged_fetch(
    ImapClient& client, std::string_view command, const FetchAnswerFilter* filter = nullptr);
// UID SEARCH {criteria}: the hits sorted ascending without duplicates.
boost::asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>> tagged_uid_search(
    ImapClient& client, std::string_view criteria);

// Sorted, deduplicated, consecutive runs joined: 7,3,4,5,5,10 -> "3:5,7,10".
std::string uid_set_string(std::span<const std::uint32_t> uids);

// UID sets for commands that must stay under the server's line limit: the sorted,
// deduplicated UIDs as uid_set_string pieces, each at most `max_bytes` long.
std::vector<std::string> uid_set_chunks(std::span<const std::uint32_t> uids, std::size_t max_bytes);

// The longest command line the session writes with a UID set in it (RFC 7162 §4 advises
// clients to stay below 8192 octets).
inline constexpr std::size_t kMaxCommandLine = 8000;

// The UIDs of a known set that VANISHED responses name, each once, in the order first named.
// Ranges are expanded over the known UIDs only, and every known UID is visited at most once
// however often the ranges repeat or overlap, so a response that names 1:4294967295 a
// thousand times costs what naming it once does.
class VanishedSet {
 public:
  explicit VanishedSet(std::vector<std::uint32_t> known);
  void add(const VanishedData& v);
  const std::vector<std::uint32_t>& uids() const { return out_; }
  std::vector<std::uint32_t> take() { return std::move(out_); }

 private:
  // The first index at or after `i` whose UID is not yet taken (known_.size() when none).
  std::size_t next_free(std::size_t i);

  std::vector<std::uint32_t> known_;  // sorted, unique
  std::vector<std::size_t> skip_;     // union-find over taken indexes
  std::vector<std::uint32_t> out_;
};

// LIST name attribute text ("\Noselect", "\Sent", ... or the attribute with a backslash).
std::string name_attribute_to_string(std::string_view attribute);

// The header fields every header fetch asks for.
inline constexpr std::string_view kHeaderFields =
    "DATE FROM TO CC BCC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES CONTENT-TYPE "
    "AUTHENTICATION-RESULTS";

// "(UID FLAGS[ MODSEQ][ INTERNALDATE] BODY.PEEK[HEADER.FIELDS (...)])".
std::string header_items(bool modseq, bool internaldate);

}  // namespace orlin::imap
