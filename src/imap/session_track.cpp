// Quota, CONDSTORE/QRESYNC change tracking, IDLE and change waiting.
#include <algorithm>

#include "core/provider/headers.h"
#include "imap/fetch_record.h"
#include "imap/session.h"

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

constexpr auto kPollPause = std::chrono::seconds{15};
constexpr auto kVanishedTail = std::chrono::milliseconds{100};
// The trailing VANISHED responses come at once after the SELECT; a server still sending
// after this many responses or this long is not finishing, and the connection is dropped.
constexpr std::size_t kVanishedTailResponses = 1000;
constexpr auto kVanishedTailTotal = std::chrono::seconds{10};
// What one FETCH answer naming a changed message's UID and modification sequence may bring.
constexpr std::size_t kChangedAnswerBytes = 256;
// What a changed-since fetch asks of each changed message: what its thread's header takes
// from the message beyond the index's record of it is the two hints its Content-Type gives.
constexpr std::string_view kChangedFlagItems =
    "(UID FLAGS MODSEQ BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE)])";

// The changed messages of a changed-since fetch. The one field is read as text: building a
// whole message from each header block was most of this fetch's time in a pickup of a
// thousand flag changes.
std::vector<RawMessage> changed_messages(const std::vector<FetchData>& fetched) {
  std::vector<RawMessage> out;
  out.reserve(fetched.size());
  for (const auto& f : fetched) {
    RawMessage m;
    m.uid = *f.uid;
    m.modseq = f.modseq;
    m.flags = f.flags;
    if (f.header) read_content_type_hints(*f.header, m);
    out.push_back(std::move(m));
  }
  return out;
}

bool is_change_notice(const Response& r) {
  if (const auto* count = std::get_if<MailboxCount>(&r)) {
    return count->kind == MailboxCount::Kind::Exists || count->kind == MailboxCount::Kind::Recent ||
           count->kind == MailboxCount::Kind::Expunge;
  }
  return std::holds_alternative<VanishedData>(r);
}

}  // namespace

VanishedSet::VanishedSet(std::vector<std::uint32_t> known) : known_(std::move(known)) {
  std::sort(known_.begin(), known_.end());
  known_.erase(std::unique(known_.begin(), known_.end()), known_.end());
  skip_.resize(known_.size() + 1);
  for (std::size_t i = 0; i < skip_.size(); ++i) skip_[i] = i;
}

std::size_t VanishedSet::next_free(std::size_t i) {
  std::size_t root = i;
  while (skip_[root] != root) root = skip_[root];
  while (skip_[i] != root) i = std::exchange(skip_[i], root);
  return root;
}

void VanishedSet::add(const VanishedData& v) {
  for (const auto& [lo, hi] : v.ranges) {
    const auto from = static_cast<std::size_t>(
        std::lower_bound(known_.begin(), known_.end(), lo) - known_.begin());
    for (std::size_t i = next_free(from); i < known_.size() && known_[i] <= hi; i = next_free(i)) {
      out_.push_back(known_[i]);
      skip_[i] = i + 1;
    }
  }
}

SessionOp<core::MailboxQuota> AsyncImapSession::mailbox_storage_quota() {
  using core::mailbox_quota::Reported;
  using core::mailbox_quota::Unavailable;
  {
    std::lock_guard lock(capabilities_mutex_);
    if (capabilities_.empty()) {
      co_return core::MailboxQuota(Unavailable{"IMAP capabilities have not been read yet"});
    }
    if (!capabilities_.contains("QUOTA")) {
      co_return core::MailboxQuota(Unavailable{"IMAP server does not advertise QUOTA"});
    }
  }
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  auto run = [&]() -> asio::awaitable<Result<core::MailboxQuota, SessionError>> {
    auto tag = co_await c->send("GETQUOTAROOT \"INBOX\"");
    if (!tag) {
      SessionError e = imap_err(tag.error());
      if (e.kind == SessionError::Kind::Network) e.text += " during GETQUOTAROOT";
      co_return fail(std::move(e));
    }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> storage;
    std::vector<std::string> others;
    for (;;) {
      auto r = co_await c->read_response();
      if (!r) co_return fail(SessionError::network(read_error_text(r.error()) + " during GETQUOTAROOT"));
      if (!*r) co_return fail(SessionError::network("connection closed during GETQUOTAROOT"));
      if (auto* q = std::get_if<QuotaData>(&**r)) {
        for (const auto& res : q->resources) {
          std::string upper_name = res.name;
          for (char& ch : upper_name) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
          }
          if (upper_name == "STORAGE") {
            storage = std::pair{res.usage, res.limit};
          } else if (upper_name == "MESSAGE") {
            others.push_back("MESSAGE");
          } else {
            others.push_back(res.name);
          }
        }
        continue;
      }
      auto* s = std::get_if<StatusResponse>(&**r);
      if (s == nullptr) continue;
      if (!s->tag) {
        if (s->status == Status::Bye) {
          co_return fail(SessionError::network("server closed the connection (BYE) during GETQUOTAROOT: " + s->text));
        }
        continue;
      }
      if (*s->tag != *tag) continue;
      switch (s->status) {
        case Status::Ok:
          break;
        case Status::No:
          co_return fail(SessionError::remote("GETQUOTAROOT refused by the server (NO): " + s->text));
        case Status::Bad:
          co_return fail(SessionError::remote("GETQUOTAROOT refused by the server (BAD): " + s->text));
        case Status::PreAuth:
        case Status::Bye:
          co_return fail(SessionError::remote("GETQUOTAROOT ended with unexpected status " +
                                              std::string(status_name(s->status)) + ": " + s->text));
      }
      if (!storage) {
        std::string reason = "IMAP QUOTA response had no STORAGE resource";
        if (!others.empty()) {
          reason += " (saw ";
          for (std::size_t i = 0; i < others.size(); ++i) reason += (i ? ", " : "") + others[i];
          reason += ")";
        }
        co_return core::MailboxQuota(Unavailable{std::move(reason)});
      }
      const auto used = core::quota_storage_bytes(storage->first);
      if (!used) co_return fail(SessionError::remote("STORAGE usage does not fit in bytes"));
      const auto limit = core::quota_storage_bytes(storage->second);
      if (!limit) co_return fail(SessionError::remote("STORAGE limit does not fit in bytes"));
      co_return core::MailboxQuota(Reported{*used, *limit, "STORAGE"});
    }
  };
  co_return guard.finish(co_await run());
}

SessionOp<std::vector<RawMessage>> AsyncImapSession::fetch_changed_since(std::string mailbox,
                                                                         std::uint64_t modseq) {
  if (!co_await has_capability("CONDSTORE")) co_return fail(SessionError::remote("CONDSTORE not supported"));
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  auto run = [&]() -> asio::awaitable<Result<std::vector<RawMessage>, SessionError>> {
    // The pass that asks has just selected the mailbox with CONDSTORE: while the server
    // reports no change to that selection it answers for this fetch, which asks from the
    // caller's mark whatever the selection's HIGHESTMODSEQ (RFC 7162 §3.1.4.1). A second
    // SELECT would cost the server another look at the whole mailbox.
    auto held = co_await select_for_fetch(*c, mailbox, true);
    if (!held) co_return fail(std::move(held).error());
    const SelectionRecord* rec = &held->first;
    if (!rec->highest_modseq) {
      co_return fail(SessionError::remote(mailbox + " reports NOMODSEQ — CHANGEDSINCE is not available for it"));
    }
    // RFC 7162 §3.1.4.1: the CHANGEDSINCE modifier.
    const std::string command = "UID FETCH 1:* " + std::string(kChangedFlagItems) +
                                " (CHANGEDSINCE " + std::to_string(modseq) + ")";
    FetchAnswerFilter filter;
    filter.uid_next = rec->uid_next;
    c->expect_answers(rec->exists, 256 * 1024);
    auto fetched = co_await tagged_fetch(*c, command, &filter);
    if (!fetched) co_return fail(note_header_fetch(command, std::move(fetched).error()));
    co_return changed_messages(*fetched);
  };
  co_return guard.finish(co_await run());
}

SessionOp<ImapSession::ChangesSince> ImapSession::fetch_changes_and_vanished(
    std::string mailbox, std::uint32_t uid_validity, std::uint64_t modseq,
    std::vector<std::uint32_t> known_uids) {
  ChangesSince out;
  CO_TRY(out.changed, co_await fetch_changed_since(mailbox, modseq));
  CO_TRY(out.vanished, co_await fetch_vanished_uids(std::move(mailbox), uid_validity, modseq,
                                                    std::move(known_uids)));
  co_return out;
}

SessionOp<ImapSession::ChangesSince> AsyncImapSession::fetch_changes_and_vanished(
    std::string mailbox, std::uint32_t uid_validity, std::uint64_t modseq,
    std::vector<std::uint32_t> known_uids) {
  if (co_await has_capability("CONDSTORE") && co_await has_capability("QRESYNC")) {
    auto guard = co_await lock_session();
    ImapClient* c = guard.client();
    if (c == nullptr) co_return fail(not_connected());
    // As each of the two asks apart: the selection the pass just made answers for both
    // while the server has reported no change to it. The changes and the expunges then come
    // from one command, where asking them in turn sent every changed message's answer twice
    // (the VANISHED modifier needs CHANGEDSINCE, whose FETCH answers come along).
    const SelectionRecord* held = c->qresync_enabled() ? c->unchanged_selection(mailbox, true)
                                                       : nullptr;
    if (held && held->uid_validity == uid_validity && held->highest_modseq) {
      const SelectionRecord rec = *held;
      auto run = [&]() -> asio::awaitable<Result<ChangesSince, SessionError>> {
        // Every UID, not 1:*: "*" is the highest UID the mailbox holds now, and a message
        // expunged above it would not be named.
        const std::string command = "UID FETCH 1:4294967295 " + std::string(kChangedFlagItems) +
                                    " (CHANGEDSINCE " + std::to_string(modseq) + " VANISHED)";
        FetchAnswerFilter filter;
        filter.uid_next = rec.uid_next;
        c->expect_answers(rec.exists, 256 * 1024);
        auto reply = co_await run_tagged(*c, command, &filter);
        if (!reply) co_return fail(note_header_fetch(command, std::move(reply).error()));
        ChangesSince out;
        out.changed = changed_messages(reply->fetched);
        VanishedSet vanished(std::move(known_uids));
        for (const auto& v : reply->vanished) vanished.add(v);
        out.vanished = vanished.take();
        co_return out;
      };
      co_return guard.finish(co_await run());
    }
    guard.disarm();
  }
  co_return co_await ImapSession::fetch_changes_and_vanished(std::move(mailbox), uid_validity,
                                                             modseq, std::move(known_uids));
}

SessionOp<std::vector<std::uint32_t>> AsyncImapSession::fetch_vanished_uids(
    std::string mailbox, std::uint32_t uid_validity, std::uint64_t modseq,
    std::vector<std::uint32_t> known_uids) {
  if (!co_await has_capability("QRESYNC")) co_return std::vector<std::uint32_t>{};
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  VanishedSet vanished(std::move(known_uids));
  bool stream_lost = false;
  auto run = [&]() -> asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>> {
    // Login enables QRESYNC on every connection whose server offers it; ENABLE may not be
    // sent now that a mailbox may be selected (RFC 5161 §3.1).
    if (!c->qresync_enabled()) {
      co_return fail(SessionError::remote("QRESYNC is not enabled on this connection"));
    }
    // The pass that asks has just selected the mailbox with CONDSTORE: while the server
    // reports no change to that selection, the expunges since `modseq` are asked of it
    // (RFC 7162 §3.2.6, the VANISHED modifier), answered before the command completes.
    // Selecting again with QRESYNC would cost the server another look at the whole mailbox,
    // and the responses that may trail such a SELECT a wait for silence.
    if (const SelectionRecord* held = c->unchanged_selection(mailbox, true);
        held && held->uid_validity == uid_validity) {
      // Every UID, not 1:*: "*" is the highest UID the mailbox holds now, and a message
      // expunged above it would not be named. The FETCH answers of the changed messages come
      // along; none of them is kept.
      FetchAnswerFilter none;
      none.range = std::pair{std::uint32_t{1}, std::uint32_t{0}};
      c->expect_answers(held->exists, kChangedAnswerBytes);
      auto reply = co_await run_tagged(
          *c, "UID FETCH 1:4294967295 (UID) (CHANGEDSINCE " + std::to_string(modseq) + " VANISHED)",
          &none);
      if (!reply) co_return fail(std::move(reply).error());
      for (const auto& v : reply->vanished) vanished.add(v);
      co_return vanished.take();
    }
    // RFC 7162 §3.2.5: SELECT with the known UIDVALIDITY and modseq.
    auto selected = co_await c->run_ok("SELECT " + imap_quoted(mailbox) + " (QRESYNC (" +
                                       std::to_string(uid_validity) + " " + std::to_string(modseq) + "))");
    if (!selected) co_return fail(imap_err(selected.error()));
    // The mailbox is now selected on the server: a STATUS of it later would be answered
    // from a view that may be stale (RFC 3501 §6.3.10), so the connection must know.
    c->note_selected(mailbox);
    while (!c->unsolicited().empty()) {
      if (auto* v = std::get_if<VanishedData>(&c->unsolicited().front())) vanished.add(*v);
      c->unsolicited().pop_front();
    }
    const auto tail_end = clock_->now() + kVanishedTailTotal;
    for (std::size_t n = 0;; ++n) {
      if (n == kVanishedTailResponses || clock_->now() >= tail_end) {
        co_return fail(SessionError::network(
            "the server kept sending after SELECT (QRESYNC) completed (" + std::to_string(n) +
            " responses); the connection was dropped"));
      }
      bool timed_out = false;
      auto r = co_await c->read_response_within(*clock_, kVanishedTail, timed_out);
      if (!r) {
        // The read error ends the collection unreported, but the stream cannot be followed
        // any more: the connection goes.
        stream_lost = true;
        break;
      }
      if (!*r) break;  // 100 ms of quiet, or the end of the stream, ends the collection
      if (auto* v = std::get_if<VanishedData>(&**r)) vanished.add(*v);
    }
    co_return vanished.take();
  };
  auto result = co_await run();
  if (stream_lost) guard.discard();
  co_return guard.finish(std::move(result));
}

namespace {

// Whether `now` holds something a caller that saw `seen` has not: a new UIDVALIDITY, mail at
// or past the seen UIDNEXT, or (with CONDSTORE) a change above the seen modification
// sequence, which counts flag changes and expunges too (RFC 7162 §3.1.1).
bool moved_past(const MailboxStatus& seen, const MailboxStatus& now) {
  if (now.uid_validity != seen.uid_validity || now.uid_next > seen.uid_next) return true;
  return seen.highest_modseq && now.highest_modseq && *now.highest_modseq > *seen.highest_modseq;
}

}  // namespace

SessionOp<bool> AsyncImapSession::poll_for_changes(std::string mailbox, core::Clock::Duration limit,
                                                   WakeSignal& interrupt) {
  auto first = co_await select(mailbox);
  if (!first) co_return fail(std::move(first).error());
  (void)co_await core::select(clock_->sleep_for(std::min<core::Clock::Duration>(limit, kPollPause)),
                              interrupt.wait());
  auto second = co_await select(mailbox);
  if (!second) co_return fail(std::move(second).error());
  co_return second->uid_next != first->uid_next;
}

SessionOp<bool> AsyncImapSession::wait_for_changes(std::string mailbox, core::Clock::Duration limit,
                                                   WakeSignal& interrupt) {
  std::optional<MailboxStatus> baseline;
  {
    std::lock_guard lock(seen_mutex_);
    if (auto it = seen_.find(mailbox); it != seen_.end()) baseline = it->second;
  }
  // A reported change is the caller's to look at: the next wait compares with what the
  // caller's next SELECT shows, not with the status before the change.
  auto changed = [&] {
    std::lock_guard lock(seen_mutex_);
    seen_.erase(mailbox);
    return true;
  };
  if (!co_await has_capability("IDLE")) {
    auto polled = co_await poll_for_changes(mailbox, limit, interrupt);
    if (!polled) co_return polled;
    std::optional<MailboxStatus> last;
    {
      std::lock_guard lock(seen_mutex_);
      if (auto it = seen_.find(mailbox); it != seen_.end()) last = it->second;
    }
    if (*polled || (baseline && last && moved_past(*baseline, *last))) co_return changed();
    co_return false;
  }
  auto first = co_await select(mailbox);
  if (!first) co_return fail(std::move(first).error());
  // The server counts what this SELECT reported as seen and sends no notice for it during
  // IDLE: a delivery since the caller's last look would otherwise wait for the next cycle.
  if (baseline && moved_past(*baseline, *first)) co_return changed();

  ImapClient::IdleOutcome outcome = ImapClient::IdleOutcome::TimedOut;
  std::optional<ClientError> wait_error;
  bool marked = false;
  {
    auto guard = co_await lock_session();
    ImapClient* c = guard.client();
    if (c == nullptr) co_return fail(not_connected());
    auto tag = co_await c->idle_start();
    if (!tag) {
      guard.discard();
      guard.disarm();
      co_return fail(imap_err(tag.error()));
    }
    idle_->store(true);
    auto waited = co_await c->idle_wait(*clock_, limit, &interrupt);
    idle_->store(false);
    if (waited) {
      outcome = *waited;
    } else {
      wait_error = waited.error();
    }
    auto done = co_await c->idle_done(std::move(*tag));
    if (!done) {
      guard.discard();
      guard.disarm();
      co_return fail(imap_err(wait_error ? *wait_error : done.error()));
    }
    while (!c->unsolicited().empty()) {
      marked = marked || is_change_notice(c->unsolicited().front());
      c->unsolicited().pop_front();
    }
    guard.disarm();
  }
  if (wait_error) co_return fail(imap_err(*wait_error));
  if (outcome == ImapClient::IdleOutcome::NewData || marked) co_return changed();
  // Stopped by the caller (a wake, a task): the caller reads the mailbox itself, a wake's
  // cycle by its own SELECT, so a SELECT here would be one more round trip before it. Mail
  // that came unannounced is found by the next wait's first SELECT against its baseline.
  if (outcome == ImapClient::IdleOutcome::Stopped) co_return false;
  auto second = co_await select(mailbox);
  if (!second) co_return fail(std::move(second).error());
  if (second->uid_next != first->uid_next) co_return changed();
  co_return false;
}

}  // namespace orlin::imap
