// Session construction, the connection lock, the capability cache, login and logout, and
// the tagged-command reader shared by every operation.
#include "imap/session.h"

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "auth/tls_pin.h"
#include "core/text.h"
#include "imap/tls_login.h"

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

// Folds ASCII letters only, independent of locale, so capability names compare without regard to
// case: "Idle" stored by install_capabilities is found by has_capability("IDLE").
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// ---- guard and lock ----

SessionGuard::~SessionGuard() {
  // A guard that was moved from holds no session; only the guard it was moved into unlocks.
  if (session_ == nullptr) return;
  // The connection goes before the unlock: in the other order the next holder could pick up a
  // connection with half an answer still unread on it.
  if (armed_) session_->connection_.reset();
  session_->unlock();
}

// The pointer is borrowed: it is good until discard() or until the guard is destroyed while armed.
ImapClient* SessionGuard::client() { return session_ ? session_->connection_.get() : nullptr; }

// Drops the connection but keeps the lock; client() answers null from here on, and the unlock
// still waits for the destructor.
void SessionGuard::discard() {
  if (session_) session_->connection_.reset();
}

// Disarms first, because a command that ended with a definite refusal leaves the connection
// usable. Only a Network error costs the connection, and only with `in_flight` set is its text
// replaced by the uncertain outcome; otherwise the error is returned as it came.
SessionError SessionGuard::settle_mutation(std::string_view verb, SessionError error,
                                           bool in_flight) {
  disarm();
  if (error.kind != SessionError::Kind::Network) return error;
  discard();
  if (in_flight) return in_flight_failure(verb, error);
  return error;
}

// The clock is borrowed and must outlive the session. The trust starts as a default object rather
// than null, since login() dereferences it unchecked; with_trust keeps that rule.
AsyncImapSession::AsyncImapSession(const asio::any_io_executor& ex, ImapConfig config,
                                   SessionOptions options)
    : ex_(ex),
      config_(std::move(config)),
      clock_(options.clock),
      trust_(std::make_shared<const auth::AccountTrust>()),
      idle_(make_idle_flag()),
      literal_(std::make_shared<LiteralOut>()),
      lock_(core::make_channel<bool>(ex, 1)) {}

AsyncImapSession::~AsyncImapSession() = default;

// The sibling shares the executor, clock and trust, but has its own lock, capability cache and
// connection, so work on one never waits for the other's lock. It needs its own login() before
// use.
std::shared_ptr<ImapSession> AsyncImapSession::open_sibling() {
  auto sibling = std::make_shared<AsyncImapSession>(ex_, config_, SessionOptions{clock_});
  sibling->with_trust(trust_);
  return sibling;
}

AsyncImapSession& AsyncImapSession::with_trust(auth::AccountTrustPtr trust) {
  trust_ = trust ? std::move(trust) : std::make_shared<const auth::AccountTrust>();
  return *this;
}

// Returns an armed guard: a caller that finishes normally has to disarm it (directly or through
// finish), or the destructor drops the connection.
asio::awaitable<SessionGuard> AsyncImapSession::lock_session() {
  // The send waits while the one slot is taken; a cancelled wait takes nothing.
  (void)co_await lock_.sender.send(true);
  co_return SessionGuard(*this);
}

// Takes the token back without waiting, which lets the guard's destructor call it.
void AsyncImapSession::unlock() { (void)lock_.receiver.try_recv(); }

// Nothing is awaited while the mutex is held, so it is never kept across a suspension. Before the
// first successful login the set is empty and the answer is false.
asio::awaitable<bool> AsyncImapSession::has_capability(std::string name) {
  std::lock_guard lock(capabilities_mutex_);
  co_return capabilities_.contains(upper(name));
}

// Replaces the whole set, so a capability that an earlier connection had and this one lacks does
// not linger.
void AsyncImapSession::install_capabilities(const std::vector<std::string>& caps) {
  std::lock_guard lock(capabilities_mutex_);
  capabilities_.clear();
  for (const auto& c : caps) capabilities_.insert(upper(c));
}

asio::awaitable<bool> AsyncImapSession::supports_idle() { co_return co_await has_capability("IDLE"); }
asio::awaitable<bool> AsyncImapSession::supports_qresync() {
  co_return co_await has_capability("QRESYNC");
}

// ---- login and logout ----

SessionOp<void> AsyncImapSession::login() {
  // The new connection is built up in locals without the connection lock, so operations on the old
  // one can go on meanwhile; a failure up to the swap at the end leaves connection_ as it was.
  auto opened = co_await open_imap_stream(config_, *trust_, *clock_);
  if (!opened) co_return fail(std::move(opened).error());
  // The flag object is shared with each stream this session opens; a value left set by the
  // previous connection must not carry over to this one.
  idle_->store(false);
  auto client = std::make_unique<ImapClient>(
      AnyStream::watched(std::move(*opened), idle_, literal_, *clock_));

  // A server greets once per connection. With STARTTLS that greeting comes before the TLS
  // handshake, so waiting for another one here would only run into the time limit.
  const bool greeting_here = config_.security != ImapSecurity::StartTls;
  const auto deadline = clock_->now() + kPhaseLimit;
  // One limit covers greeting and login together. The coroutine gets its own copies of user name
  // and password, while the client is passed by reference and stays owned by this frame.
  auto logged_in = co_await core::with_timeout(
      *clock_, kPhaseLimit,
      [](ImapClient& c, bool greeting, std::string user,
         std::string password) -> asio::awaitable<Result<void, ClientError>> {
        if (greeting) {
          auto g = co_await c.read_greeting();
          if (!g) co_return g;
        }
        co_return co_await c.login(user, password);
      }(*client, greeting_here, config_.username, config_.password));
  // A read the limit cancelled may come back failed rather than not at all.
  if (!logged_in || (!*logged_in && clock_->now() >= deadline)) co_return fail(imap_timeout_err());
  if (!*logged_in) co_return fail(imap_err(logged_in->error()));

  // Asked after the login, because a server may advertise other capabilities once the user is
  // authenticated.
  auto caps = co_await client->capability();
  if (!caps) co_return fail(imap_err(caps.error()));
  // ENABLE is valid only before the first SELECT of the connection (RFC 5161 §3.1), and a
  // SELECT with the QRESYNC parameter or the VANISHED modifier needs it (RFC 7162 §3.2.3):
  // QRESYNC is switched on here, once, or not used on this connection at all.
  if (std::ranges::any_of(*caps, [](const std::string& c) { return upper(c) == "QRESYNC"; })) {
    // Only a NO or BAD answer lets the login continue without QRESYNC; a failure of any other kind
    // ends it, as the connection can no longer be relied on.
    auto enabled = co_await client->run_ok("ENABLE QRESYNC");
    if (enabled) {
      client->note_qresync_enabled();
    } else if (enabled.error().kind == ClientError::Kind::No || enabled.error().kind == ClientError::Kind::Bad) {
      // Refused: the connection goes on as one without QRESYNC, and expunges are found by
      // comparing UIDs instead.
      std::erase_if(*caps, [](const std::string& c) { return upper(c) == "QRESYNC"; });
    } else {
      co_return fail(imap_err(enabled.error()));
    }
  }
  install_capabilities(*caps);

  // Waits for an operation still running on the old connection, so its client is not destroyed
  // under it.
  auto guard = co_await lock_session();
  connection_ = std::move(client);  // the old connection, if any, is dropped without LOGOUT
  // Still armed, the guard would drop the connection just installed.
  guard.disarm();
  co_return Result<void, SessionError>();
}

asio::awaitable<void> AsyncImapSession::logout() {
  auto guard = co_await lock_session();
  // The result is ignored: a server answers LOGOUT with an untagged BYE first, which read_tagged
  // reports as a Network failure. The guard stays armed during the wait, so an abandoned logout
  // drops the connection too.
  if (ImapClient* c = guard.client()) (void)co_await run_tagged(*c, "LOGOUT");
  guard.discard();
  guard.disarm();
}

// ---- tagged commands ----

bool FetchAnswerFilter::accepts(std::uint32_t uid) const {
  // The conditions are combined, and an unset one does not restrict. With uid_next 100 and above
  // 50, UIDs 51 to 99 pass; adding asked {40, 60} leaves only 60.
  if (uid == 0) return false;
  if (uid_next && uid >= *uid_next) return false;
  if (above && uid <= *above) return false;
  if (range && (uid < range->first || uid > range->second)) return false;
  // The binary search needs `asked` in ascending order; unsorted, it would drop answers that were
  // asked for.
  if (!asked.empty() && !std::binary_search(asked.begin(), asked.end(), uid)) return false;
  return true;
}

asio::awaitable<Result<TaggedReply, SessionError>> run_tagged(ImapClient& client,
                                                            std::string_view command,
                                                            const FetchAnswerFilter* filter) {
  // `verb` and `tag` are locals of this frame because read_tagged takes views of them and is
  // awaited here until it ends.
  const std::string verb = imap_verb(command);
  auto tag = co_await client.send(command);
  if (!tag) {
    SessionError e = imap_err(tag.error());
    if (e.kind == SessionError::Kind::Network) e.text += " during " + verb;
    co_return fail(std::move(e));
  }
  co_return co_await read_tagged(client, *tag, verb, filter);
}

asio::awaitable<Result<TaggedReply, SessionError>> read_tagged(ImapClient& client,
                                                             std::string_view tag,
                                                             std::string_view verb,
                                                             const FetchAnswerFilter* filter) {
  TaggedReply reply;
  std::map<std::uint32_t, std::size_t> answered;  // UID -> its place in reply.fetched
  // Reads until the command's own tagged status, a BYE, a closed connection or a read error. On
  // failure, everything collected so far is dropped with `reply`.
  for (;;) {
    auto r = co_await client.read_response();
    if (!r) {
      if (r.error().kind == ClientError::Kind::Parse) {
        co_return fail(malformed_response(verb, r.error().detail));
      }
      co_return fail(SessionError::network(read_error_text(r.error()) + " during " + std::string(verb)));
    }
    if (!*r) co_return fail(SessionError::network("connection closed during " + std::string(verb)));
    Response& response = **r;
    if (auto* s = std::get_if<StatusResponse>(&response)) {
      if (s->tag) {
        // A completion carrying another command's tag must not end this one.
        if (*s->tag != tag) continue;
        switch (s->status) {
          case Status::Ok:
            co_return reply;
          case Status::No:
            co_return fail(SessionError::remote(std::string(verb) + " refused by the server (NO): " + s->text));
          case Status::Bad:
            co_return fail(SessionError::remote(std::string(verb) + " refused by the server (BAD): " + s->text));
          case Status::PreAuth:
          case Status::Bye:
            co_return fail(SessionError::remote(std::string(verb) + " ended with unexpected status " +
                                                std::string(status_name(s->status)) + ": " + s->text));
        }
      }
      // An untagged BYE announces the close, so it counts as Network, which makes
      // SessionGuard::finish discard the connection.
      if (s->status == Status::Bye) {
        co_return fail(SessionError::network("server closed the connection (BYE) during " +
                                             std::string(verb) + ": " + s->text));
      }
      if (s->code && s->code->name == "UIDVALIDITY" && s->code->number) {
        reply.uid_validities.push_back(static_cast<std::uint32_t>(*s->code->number));
      }
      continue;
    }
    if (auto* f = std::get_if<FetchResponse>(&response)) {
      FetchData data = FetchData::from_attrs(f->attrs);
      if (filter != nullptr) {
        // Without a UID the answer cannot be matched to a message. When no filter is given, this
        // check and the merging below are both skipped, and repeated answers stay separate
        // entries.
        if (!data.uid || !filter->accepts(*data.uid)) continue;
        // A second answer for the same message (a flag update beside the asked data) adds
        // what the first lacked; it never adds a second header or body.
        auto [at, fresh] = answered.emplace(*data.uid, reply.fetched.size());
        if (!fresh) {
          FetchData& kept = reply.fetched[at->second];
          // Modification sequence and non-empty flags follow the later answer, as they can change
          // between the two; the other fields are only filled where the first answer left them
          // out.
          if (data.modseq) kept.modseq = data.modseq;
          if (!data.flags.empty()) kept.flags = std::move(data.flags);
          if (!kept.header) kept.header = std::move(data.header);
          if (!kept.body) kept.body = std::move(data.body);
          if (!kept.internal_date) kept.internal_date = std::move(data.internal_date);
          if (!kept.size) kept.size = data.size;
          continue;
        }
      }
      // `answered` recorded the size of `fetched` as this message's place, so the push has to
      // follow with no other insertion in between.
      reply.fetched.push_back(std::move(data));
      continue;
    }
    if (auto* search = std::get_if<SearchData>(&response)) {
      // Appends, since the hits may arrive spread over several SEARCH responses.
      reply.search_hits.insert(reply.search_hits.end(), search->numbers.begin(), search->numbers.end());
      continue;
    }
    if (auto* v = std::get_if<VanishedData>(&response)) {
      reply.vanished.push_back(std::move(*v));
      continue;
    }
    // EXISTS, EXPUNGE, FLAGS, LIST, continuations, ...: not needed here.
  }
}

asio::awaitable<Result<std::vector<FetchData>, SessionError>> tagged_fetch(
    ImapClient& client, std::string_view command, const FetchAnswerFilter* filter) {
  auto reply = co_await run_tagged(client, command, filter);
  if (!reply) co_return fail(std::move(reply).error());
  co_return std::move(reply->fetched);
}

asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>> tagged_uid_search(
    ImapClient& client, std::string_view criteria) {
  auto reply = co_await run_tagged(client, "UID SEARCH " + std::string(criteria));
  if (!reply) co_return fail(std::move(reply).error());
  auto hits = std::move(reply->search_hits);
  // std::unique removes only neighbouring duplicates, hence the sort first: 9,4,9 becomes 4,9.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  co_return hits;
}

// With no length limit the chunks never split, so there is one at most; an empty input gives an
// empty string, which is not a valid UID set to send.
std::string uid_set_string(std::span<const std::uint32_t> uids) {
  auto chunks = uid_set_chunks(uids, std::string::npos);
  return chunks.empty() ? std::string() : chunks.front();
}

// Fills each chunk greedily with whole elements and never cuts a range. For 7,3,4,5,5,10 and
// max_bytes 5, "3:5" and "7" join to "3:5,7" (exactly 5), then "10" would need 8 and starts a
// second chunk. An element is written even when it alone exceeds the limit, so `max_bytes` should
// be at least 21, the length of a range of two ten-digit UIDs.
std::vector<std::string> uid_set_chunks(std::span<const std::uint32_t> uids, std::size_t max_bytes) {
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::string> chunks;
  std::string current;
  for (std::size_t i = 0; i < sorted.size();) {
    // `j` moves to the last UID of the consecutive run starting at `i`. The increment in the loop
    // test cannot wrap: in a sorted list without duplicates, a UID with a successor is below the
    // 32-bit maximum.
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    std::string element = std::to_string(sorted[i]);
    if (j > i) element += ":" + std::to_string(sorted[j]);
    const std::size_t needed = current.empty() ? element.size() : current.size() + 1 + element.size();
    if (!current.empty() && needed > max_bytes) {
      chunks.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before being filled again.
      current.clear();
    }
    if (!current.empty()) current += ",";
    current += element;
    i = j + 1;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

Result<std::string, SessionError> quote_mailbox(std::string_view verb, std::string_view name) {
  // A line break inside the quoted name would end the command line early and make the server read
  // the rest as another command. The error is Remote, not Network, so the connection is kept.
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    return fail(SessionError::remote("refusing to " + std::string(verb) + " " + debug_quote(name) +
                                     ": the name contains a line break"));
  }
  return imap_quoted(name);
}

// UID is always requested because filtered reads drop answers without one, and BODY.PEEK leaves
// \Seen unset. With only `modseq` set, the list starts "(UID FLAGS MODSEQ RFC822.SIZE".
std::string header_items(bool modseq, bool internaldate) {
  std::string items = "(UID FLAGS";
  if (modseq) items += " MODSEQ";
  if (internaldate) items += " INTERNALDATE";
  // The size comes with the header fields, so that a later body read knows what it asks
  // for without a round trip of its own.
  items += " RFC822.SIZE BODY.PEEK[HEADER.FIELDS (";
  items += kHeaderFields;
  items += ")])";
  return items;
}

}  // namespace orlin::imap
