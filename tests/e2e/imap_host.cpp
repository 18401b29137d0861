/*
 * Runs a mail daemon as its host would and checks the result from two sides: the events the daemon
 * sends and the rows found in its store. A test seeds a maildir, starts a session whose first
 * write is the store key, then sends JSON commands. Each event read goes through one private
 * method that appends it to the session's history, and the delta helpers later replay that history
 * to learn what the daemon announced. The store is read by a separate node process, whose lines
 * are parsed into the same thread shapes and states, so both views can be compared. JSON lookups
 * answer a missing member with a null pointer, "<absent>" or 0 rather than failing.
 */
#include "imap_host.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/json_write.h"
#include "testing/dovecot_peer.h"

namespace orlin::e2e {

namespace fs = std::filesystem;
namespace json = core::json;

std::string sample_mailbox_script() { return ORLIN_SAMPLE_MAILBOX_SCRIPT; }

// Runs the script first and changes ownership afterwards, so that everything it wrote is covered.
// Giving files to another uid needs root or CAP_CHOWN on Linux; without it the first chown fails
// and the mailbox is reported as not given.
std::string seed_sample_mailbox(const testing::DovecotPeer& peer, const std::string& user,
                                int messages, int seed) {
  const fs::path home = peer.root() / "home" / user;
  const fs::path maildir = home / "Maildir";
  // The system Python: the script needs only its standard library, and the Python first
  // on PATH may be a private build.
  auto r = run_process("/usr/bin/python3",
                       {sample_mailbox_script(), maildir.string(), "--messages",
                        std::to_string(messages), "--seed", std::to_string(seed)},
                       "", 600000);
  if (r.exit_status != 0) return "sample_mailbox.py failed: " + r.out + r.err;
  // Dovecot's mail processes run as the mail user (uid/gid 8) and must own the maildir.
  std::error_code ec;
  auto give = [](const fs::path& p) { return ::chown(p.c_str(), 8, 8) == 0; };
  // The walk below yields what lies inside the maildir, not the maildir itself nor the home above
  // it, so these two are given away separately.
  if (!give(home) || !give(maildir)) return "cannot give " + maildir.string() + " to uid 8";
  // The error_code forms do not throw. A failed open or step sets `ec` and ends the loop, so the
  // check after it tells a broken walk from a finished one.
  for (auto it = fs::recursive_directory_iterator(maildir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!give(it->path())) return "cannot give " + it->path().string() + " to uid 8";
  }
  if (ec) return "cannot walk " + maildir.string() + ": " + ec.message();
  return {};
}

// The marker comes on top of the seeded messages: asking for 500 leaves 501 in the account, which
// expected counts must include.
std::string seed_marked_mailbox(const testing::DovecotPeer& peer, const std::string& user,
                                int messages, int seed) {
  std::string seeded = seed_sample_mailbox(peer, user, messages, seed);
  if (!seeded.empty()) return seeded;
  if (!peer.save(user, "INBOX",
                 "From: Zed <zed@example.org>\r\nTo: ann@example.org\r\n"
                 "Subject: Harbour lights\r\nMessage-ID: <marker@example.org>\r\n"
                 "Date: Mon, 05 Jan 2026 09:00:00 +0000\r\n\r\n"
                 "The quokkaberry shipment arrives on Tuesday.\r\n")) {
    return "could not deliver the marker message to " + user;
  }
  return {};
}

// Both fingerprints stay unset, so add_account_command writes no "trust" block for this account
// until the caller fills them in, for instance from unconfirmed_fingerprint after a refused first
// connection. The SMTP login stays empty too, which makes the IMAP login serve for both.
ImapAccount account_on(const testing::DovecotPeer& peer, const std::string& user,
                       std::string account_id, std::string email) {
  ImapAccount a;
  a.account_id = std::move(account_id);
  a.email = std::move(email);
  a.username = user;
  a.password = testing::DovecotPeer::password_of(user);
  a.imap_port = peer.imaps_port();
  a.smtp_port = peer.imap_port();
  return a;
}

// Tests for the compiled module file alone; it neither loads it nor checks that it suits the node
// found on PATH.
bool host_addon_built() {
  return fs::exists(fs::path(ORLIN_HOST_ADDON_DIR) / "node_modules" /
                    "better-sqlite3-multiple-ciphers" / "build" / "Release" / "better_sqlite3.node");
}

// With no mode after the account, the script prints its counts; the sibling functions append a
// mode word. The key goes through the child's environment rather than its arguments, which keeps
// it out of the command line shown in process listings. `env` looks `node` up on PATH.
ProcessResult host_addon_counts(const std::string& db, const std::string& account,
                                const std::string& hex_key) {
  return run_process("/usr/bin/env",
                     {"node", ORLIN_STORE_COUNTS_SCRIPT, ORLIN_HOST_ADDON_DIR, db, account}, "",
                     60000, {"ORLIN_TEST_STORE_KEY=" + hex_key});
}

ProcessResult host_addon_empty_threads(const std::string& db, const std::string& account,
                                       const std::string& hex_key) {
  return run_process("/usr/bin/env",
                     {"node", ORLIN_STORE_COUNTS_SCRIPT, ORLIN_HOST_ADDON_DIR, db, account, "empty"},
                     "", 60000, {"ORLIN_TEST_STORE_KEY=" + hex_key});
}

// The one mode that takes a further argument: the thread id must follow the word "thread".
ProcessResult host_addon_thread(const std::string& db, const std::string& account,
                                const std::string& hex_key, const std::string& thread_id) {
  return run_process(
      "/usr/bin/env",
      {"node", ORLIN_STORE_COUNTS_SCRIPT, ORLIN_HOST_ADDON_DIR, db, account, "thread", thread_id},
      "", 60000, {"ORLIN_TEST_STORE_KEY=" + hex_key});
}

ProcessResult host_addon_threads(const std::string& db, const std::string& account,
                                 const std::string& hex_key) {
  return run_process(
      "/usr/bin/env",
      {"node", ORLIN_STORE_COUNTS_SCRIPT, ORLIN_HOST_ADDON_DIR, db, account, "threads"}, "", 60000,
      {"ORLIN_TEST_STORE_KEY=" + hex_key});
}

ProcessResult host_addon_titles(const std::string& db, const std::string& account,
                                const std::string& hex_key) {
  return run_process(
      "/usr/bin/env",
      {"node", ORLIN_STORE_COUNTS_SCRIPT, ORLIN_HOST_ADDON_DIR, db, account, "titles"}, "", 60000,
      {"ORLIN_TEST_STORE_KEY=" + hex_key});
}

// For example, ["inbox", {"custom": "Work"}] becomes {"inbox", "custom:Work"}. Being a set, the
// result compares equal whatever the order or repetition of labels. A missing "labels" array gives
// the same empty set as an empty one.
std::set<std::string> labels_of(const json::Value& header) {
  std::set<std::string> out;
  if (const auto* labels = array_of(header, "labels")) {
    for (const auto& l : *labels) {
      if (l.as_string())
        out.insert(*l.as_string());
      else
        out.insert("custom:" + text_of(l, "custom"));
    }
  }
  return out;
}

// Gives differences() its text, for example "{labels: inbox, count 2, messages: a b}".
std::ostream& operator<<(std::ostream& os, const ThreadShape& t) {
  os << "{labels:";
  for (const auto& l : t.labels) os << " " << l;
  os << ", count " << t.message_count << ", messages:";
  for (const auto& m : t.messages) os << " " << m;
  return os << "}";
}

namespace {

// The add-on's lines of `mode` for the account, each parsed and handed to `row`; false with
// `error` set when the add-on failed or printed an unreadable line.
bool addon_rows(const std::string& db, const std::string& account, const std::string& hex_key,
                const char* mode, const std::function<void(const json::Value&)>& row,
                std::string& error) {
  // Standard output is read only after the run has ended well. Rows are handed over one by one, so
  // when a later line cannot be parsed `row` has already seen the earlier ones; callers must drop
  // what they collected when this returns false.
  auto run = run_process(
      "/usr/bin/env", {"node", ORLIN_STORE_COUNTS_SCRIPT, ORLIN_HOST_ADDON_DIR, db, account, mode},
      "", 60000, {"ORLIN_TEST_STORE_KEY=" + hex_key});
  if (run.exit_status != 0) {
    error = "exit " + std::to_string(run.exit_status) + ": " + run.err;
    return false;
  }
  std::size_t at = 0;
  while (at < run.out.size()) {
    // find gives npos when no newline is left, and min turns that into the end of the text, so a
    // last line without a newline is still read. For "a\nb" the lines are [0,1) and [2,3); `at`
    // then becomes 4 and the loop ends.
    const std::size_t end = std::min(run.out.find('\n', at), run.out.size());
    auto parsed = json::parse(std::string_view(run.out).substr(at, end - at));
    at = end + 1;
    if (!parsed) {
      error = "unreadable line in " + run.out;
      return false;
    }
    row(*parsed);
  }
  return true;
}

}  // namespace

// Collects into a local map and returns it only after a complete read, so a caller never gets part
// of the account. An empty map therefore means a store without threads, while nullopt means a
// failed run.
std::optional<std::map<std::string, ThreadShape>> host_addon_shapes(const std::string& db,
                                                                    const std::string& account,
                                                                    const std::string& hex_key,
                                                                    std::string& error) {
  std::map<std::string, ThreadShape> out;
  const bool read = addon_rows(
      db, account, hex_key, "threads",
      [&](const json::Value& row) {
        ThreadShape t = {labels_of(row), count_of(row, "message_count"), {}};
        if (const auto* ms = array_of(row, "messages")) {
          // Order counts here: ThreadShape compares its messages as a vector, so the other side
          // must list its ids ascending as well. An id that is not a string becomes "?", which
          // keeps the number of messages and shows up as a difference.
          for (const auto& m : *ms) t.messages.push_back(m.as_string() ? *m.as_string() : "?");
        }
        // emplace keeps the first row if a thread id comes twice.
        out.emplace(text_of(row, "thread_id"), std::move(t));
      },
      error);
  if (!read) return std::nullopt;
  return out;
}

std::ostream& operator<<(std::ostream& os, const ThreadStates& t) {
  os << "{unread " << t.unread_count << ", unread messages:";
  for (const auto& m : t.unread) os << " " << m;
  os << ", starred:";
  for (const auto& m : t.starred) os << " " << m;
  return os << "}";
}

// Works as host_addon_shapes does, with the same rule that a failed read yields no map at all.
std::optional<std::map<std::string, ThreadStates>> host_addon_states(const std::string& db,
                                                                     const std::string& account,
                                                                     const std::string& hex_key,
                                                                     std::string& error) {
  std::map<std::string, ThreadStates> out;
  const bool read = addon_rows(
      db, account, hex_key, "states",
      [&](const json::Value& row) {
        ThreadStates t;
        t.unread_count = count_of(row, "unread_count");
        // Pairs each JSON key with the set it fills, so both lists go through the same code. The
        // pointers lead into `t`, so it may be moved into the map only after this loop.
        for (auto [key, into] :
             {std::pair{"unread", &t.unread}, std::pair{"starred", &t.starred}}) {
          if (const auto* ids = array_of(row, key)) {
            for (const auto& id : *ids) into->insert(id.as_string() ? *id.as_string() : "?");
          }
        }
        out.emplace(text_of(row, "thread_id"), std::move(t));
      },
      error);
  if (!read) return std::nullopt;
  return out;
}

// Joins the outputs in the order stored_shape writes them: threads without messages, then counts.
// Both runs take place before the loop looks at either, and they are separate processes, so a
// store written to in between may give lines from two different moments. A failure text starts
// with "exit" and so can never equal a stored_shape text.
std::string host_addon_shape(const std::string& db, const std::string& account,
                             const std::string& hex_key) {
  std::string out;
  for (const auto& run : {host_addon_empty_threads(db, account, hex_key),
                          host_addon_counts(db, account, hex_key)}) {
    if (run.exit_status != 0) return "exit " + std::to_string(run.exit_status) + ": " + run.err;
    out += run.out;
  }
  return out;
}

// Uses `messages` twice, because the threads' own counts must add up to the number of message
// rows. stored_shape(2, 5) ends in {"threads":2,"messages":5,"message_count_sum":5}. Spacing,
// member order and newlines are part of the text compared.
std::string stored_shape(std::size_t threads, std::size_t messages) {
  return "{\"threads_without_messages\":[]}\n{\"threads\":" + std::to_string(threads) +
         ",\"messages\":" + std::to_string(messages) +
         ",\"message_count_sum\":" + std::to_string(messages) + "}\n";
}

// 32 random bytes become 64 digits, high half first: the byte 0xa7 gives "a7". The result is empty
// when OpenSSL cannot supply random bytes, so an empty string must not be taken for a key.
std::string random_hex_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// The writer appends to `out` as it goes, so each begin_object needs its end_object in the right
// place: imap, smtp and trust close inside config, and config closes before the command.
std::string add_account_command(std::uint64_t request_id, const ImapAccount& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("command", "add_account").field("request_id", request_id);
  w.key("config").begin_object();
  w.field("account_id", a.account_id).field("email", a.email).field("display_name", "Demo User");
  w.key("imap").begin_object();
  w.field("host", "127.0.0.1").field("port", static_cast<std::uint64_t>(a.imap_port));
  w.field("security", "tls").field("username", a.username).field("password", a.password);
  w.end_object();
  w.key("smtp").begin_object();
  w.field("host", "127.0.0.1").field("port", static_cast<std::uint64_t>(a.smtp_port));
  w.field("security", "starttls");
  // An empty smtp_username selects the IMAP login as a whole. Name and password hang on the same
  // test so that they cannot be mixed; an smtp_password set without a username is ignored.
  w.field("username", a.smtp_username.empty() ? a.username : a.smtp_username);
  w.field("password", a.smtp_username.empty() ? a.password : a.smtp_password);
  w.end_object();
  // "trust" is left out entirely when neither certificate is confirmed, and holds just the
  // confirmed one when only one is.
  if (a.imap_cert_sha256 || a.smtp_cert_sha256) {
    w.key("trust").begin_object();
    if (a.imap_cert_sha256) w.field("imap_loopback_cert_sha256", *a.imap_cert_sha256);
    if (a.smtp_cert_sha256) w.field("smtp_loopback_cert_sha256", *a.smtp_cert_sha256);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

std::optional<std::string> unconfirmed_fingerprint(std::string_view payload,
                                                   std::string_view host) {
  const std::string lead = "[orlin-tofu state=unconfirmed host=" + std::string(host) + " sha256=";
  const auto at = payload.find(lead);
  if (at == std::string_view::npos) return std::nullopt;
  const auto hex = payload.substr(at + lead.size(), 64);
  // The length test must come first: it proves that 64 characters follow the lead, so the second
  // substr starts at most at the end of the payload. Past the end it would throw. At the end it
  // gives an empty view, which is not "]".
  if (hex.size() != 64 || payload.substr(at + lead.size() + 64, 1) != "]") return std::nullopt;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(hex);
}

// The result points into `v` and is valid only as long as `v` lives unchanged. A value that is not
// an object counts as lacking the key, and the first of several equal keys wins.
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A member that is present but not a string also reads as "<absent>", so comparing with an
// expected name simply fails and needs no null check.
std::string text_of(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->as_string() ? *m->as_string() : std::string("<absent>");
}

std::string HostEvent::name() const { return text_of(value, "event"); }
std::string HostEvent::text(std::string_view key) const { return text_of(value, key); }
const json::Value* HostEvent::get(std::string_view key) const { return member(value, key); }

// The key frame is the first thing written to the child's standard input, ahead of any command. If
// the child could not be started, child_ stays null, and started() must be checked before any
// other method is used.
HostSession::HostSession(const std::string& binary, const std::string& db,
                         const std::string& hex_key, const std::vector<std::string>& env) {
  child_ = ChildProcess::start(binary, {"--db", db}, env);
  if (child_) child_->write(key_frame(hex_key));
}

void HostSession::send(std::string_view command) { child_->write(frame(command)); }

// The single place where events are read, which is why wait_for, drain and finish all record them.
// The event is stored before on_event runs and before wait_for tests it, so a predicate that looks
// at events() finds the current event there. A payload that does not parse is kept with a default
// value. on_event gets a reference into events_, so it must not read further events itself:
// growing the vector could leave that reference dangling.
std::optional<HostEvent> HostSession::next(int timeout_ms) {
  auto payload = child_->next_event(timeout_ms);
  if (!payload) return std::nullopt;
  auto parsed = json::parse(*payload);
  HostEvent e{*payload, parsed ? std::move(*parsed) : json::Value{}};
  events_.push_back(e);
  if (on_event) on_event(events_.back());
  return e;
}

// Looks at newly read events only. One that an earlier wait or drain has passed is found in
// events() but can no longer satisfy `pred`, so waits must follow the order in which events
// arrive.
bool HostSession::wait_for(const std::function<bool(const HostEvent&)>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // next() gets the time still left, not the full timeout, so a stream of events that do not
    // match cannot extend the wait. Less than one millisecond left rounds down to 0 and counts as
    // over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    auto e = next(static_cast<int>(left));
    if (!e) return false;
    if (pred(*e)) return true;
  }
}

// The quiet time starts anew with each event, so the total has no bound while events keep coming.
// It also ends when the daemon's output does.
void HostSession::drain(int quiet_ms) {
  while (next(quiet_ms)) {
  }
}

// Input is closed first, as the sign to stop; reading on before wait() brings the events of the
// shutdown into events(). Nothing can be sent afterwards.
int HostSession::finish() {
  child_->close_stdin();
  while (next(60000)) {
  }
  return child_->wait();
}

const json::Value::Array* array_of(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m ? m->as_array() : nullptr;
}

// The event must carry "tokens", as the member is used without a check.
std::string TokenVault::persisted(const HostEvent& e) {
  std::string out;
  json::Writer(out).value(*e.get("tokens"));
  return out;
}

// Echoes the request id as the value received, so its JSON type is kept. The stored text is parsed
// again so that the tokens are written as JSON and not as a quoted string; text that does not
// parse throws. For an account the vault does not know, the "tokens" member is left out.
std::string TokenVault::answer(const HostEvent& request) const {
  const std::string account = request.text("account_id");
  std::string out;
  json::Writer w(out);
  w.begin_object().field("command", "provide_stored_oauth_tokens");
  w.field("account_id", account);
  w.key("request_id").value(*request.get("request_id"));
  if (auto it = tokens.find(account); it != tokens.end()) {
    w.key("tokens").value(json::parse(it->second).value());
  }
  w.end_object();
  return out;
}

// Compares the stored variants, so type and value must both agree: the string "7" does not answer
// request 7.
bool is_answer(const HostEvent& e, std::string_view name, std::uint64_t request_id) {
  const auto* id = e.get("request_id");
  return e.name() == name && id && id->v == json::Value(request_id).v;
}

// The status is nested: {"event":"sync_status","state":{"state":"idle"}}.
bool is_idle(const HostEvent& e) {
  const auto* state = e.get("state");
  return e.name() == "sync_status" && state && text_of(*state, "state") == "idle";
}

// Replays the deltas in arrival order, so a later header replaces an earlier one and a removed
// thread returns if it is added again. Within one delta removals come last: an id both added and
// removed there ends up absent.
std::map<std::string, json::Value> threads_from(const std::vector<HostEvent>& events) {
  std::map<std::string, json::Value> out;
  for (const auto& e : events) {
    if (e.name() != "delta") continue;
    for (const char* key : {"added", "updated"}) {
      if (const auto* hs = array_of(e.value, key)) {
        for (const auto& h : *hs) out[text_of(h, "thread_id")] = h;
      }
    }
    if (const auto* gone = array_of(e.value, "removed")) {
      for (const auto& id : *gone) {
        if (id.as_string()) out.erase(*id.as_string());
      }
    }
  }
  return out;
}

// Also gives 0 for a member that is not held as an unsigned number, so a malformed count cannot be
// told from a true 0.
std::uint64_t count_of(const core::json::Value& header, std::string_view key) {
  const auto* n = member(header, key);
  if (!n) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&n->v)) return *u;
  return 0;
}

std::map<std::string, std::uint64_t> announced_unread(const std::vector<HostEvent>& events) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [id, header] : threads_from(events)) out[id] = count_of(header, "unread_count");
  return out;
}

// Judges each announcement by itself, unlike announced_unread, which keeps the latest. If 2 is
// expected and the deltas say 3 and then 2, the 3 is still reported. A watched thread that
// `expected` lacks is reported too, whatever count it was given.
std::vector<std::string> miscounted_unread(const std::vector<HostEvent>& events,
                                           const std::set<std::string>& threads,
                                           const std::map<std::string, ThreadStates>& expected) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name() != "delta") continue;
    for (const char* key : {"added", "updated"}) {
      const auto* headers = array_of(e.value, key);
      for (std::size_t k = 0; headers && k < headers->size(); ++k) {
        const std::string id = text_of((*headers)[k], "thread_id");
        if (!threads.contains(id)) continue;
        const auto want = expected.find(id);
        const std::uint64_t told = count_of((*headers)[k], "unread_count");
        if (want == expected.end() || told != want->second.unread_count) {
          out.push_back(id + " told " + std::to_string(told) + " in " + e.payload);
        }
      }
    }
  }
  return out;
}

std::uint64_t message_count_sum(const std::map<std::string, json::Value>& threads) {
  std::uint64_t sum = 0;
  for (const auto& [id, h] : threads) sum += count_of(h, "message_count");
  return sum;
}

// `wake` must lead to a fresh idle status, since wait_for does not see those already read. The
// result is that of the last round, so differences that vanish on a later wake are forgotten. With
// `wakes` at 0 nothing is compared and the result is empty.
std::vector<std::string> settle_by_waking(
    HostSession& host, int wakes, int timeout_ms, const std::function<void()>& wake,
    const std::function<std::vector<std::string>()>& differences_now) {
  std::vector<std::string> left;
  for (int n = 0; n < wakes; ++n) {
    wake();
    if (!host.wait_for(is_idle, timeout_ms)) {
      return {"the account did not rest: " + host.child().err()};
    }
    // Takes in events that trail the idle status, until a full second passes without one, before
    // the comparison is made.
    host.drain(1000);
    left = differences_now();
    if (left.empty()) break;
  }
  return left;
}

std::string end_interrupted_run(HostSession& host, bool stopped, const std::string& thread,
                                int timeout_ms) {
  if (stopped) {
    (void)host.wait_for([](const HostEvent&) { return false; }, timeout_ms);
    // The predicate above never holds, so that wait ends with the daemon's output or the timeout.
    // This one has its own timeout_ms, so the two together may take twice that long.
    const int status = host.child().wait_exit(timeout_ms);
    if (status != 86) return "exit " + std::to_string(status) + ": " + host.child().err();
    return {};
  }
  const bool announced = host.wait_for(
      [&](const HostEvent& e) {
        const auto* state = e.get("state");
        const std::string now = state ? text_of(*state, "state") : "";
        // The cheap tests stand first: threads_from replays the whole history, and here it does so
        // only for a status of rest or failure.
        return e.name() == "sync_status" && (now == "idle" || now == "error") &&
               threads_from(host.events()).contains(thread);
      },
      timeout_ms);
  if (!announced) return thread + " was not announced: " + host.child().err();
  (void)host.finish();
  return {};
}

// `head` must end right where the number belongs: {"command":"x","request_id": with 7 and } makes
// {"command":"x","request_id":7}. Events that arrive before the answer are kept in events().
bool ask_and_wait(HostSession& host, std::uint64_t request_id, const std::string& head,
                  std::string_view answer, const std::string& rest, int timeout_ms) {
  host.send(head + std::to_string(request_id) + rest);
  return host.wait_for([&](const HostEvent& e) { return is_answer(e, answer, request_id); },
                       timeout_ms);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Both server blocks get the same mail_host, port 993 and an empty login, as the brokered token
// takes the place of a password. The test CA goes under "trust" as PEM text, where
// add_account_command puts fingerprints.
std::string add_brokered_account_command(std::uint64_t request_id, const BrokeredAccount& account,
                                         const std::string& ca_pem) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("command", "add_account").field("request_id", request_id);
  w.key("config").begin_object();
  w.field("account_id", account.account_id)
      .field("email", account.email)
      .field("display_name", account.display_name);
  for (const char* server : {"imap", "smtp"}) {
    w.key(server).begin_object();
    w.field("host", account.mail_host).field("port", std::uint64_t{993}).field("security", "tls");
    w.field("username", "").field("password", "");
    w.end_object();
  }
  w.key("oauth")
      .begin_object()
      .field("mode", "platform_brokered")
      .field("provider", account.provider);
  w.end_object();
  w.key("trust").begin_object().field("custom_ca_pem", ca_pem).end_object();
  w.end_object().end_object();
  return out;
}

// The session's program is the runner, which gets the --db arguments and the key frame; the
// daemon's path and the hosts file reach it through the environment.
std::unique_ptr<HostSession> start_in_namespace(const std::string& ns_run,
                                                const std::string& binary, const std::string& db,
                                                const std::string& hex_key,
                                                const std::string& hosts, const std::string& token,
                                                std::vector<std::string> env) {
  env.push_back("ORLIN_NS_HOSTS=" + hosts);
  env.push_back("ORLIN_NS_EXEC=" + binary);
  auto host = std::make_unique<HostSession>(ns_run, db, hex_key, env);
  HostSession* raw = host.get();
  const bool trace = std::getenv("ORLIN_E2E_TRACE") != nullptr;
  // Runs inside next(), so token requests are answered only while the test reads events; a test
  // that stops reading leaves the daemon waiting. Setting the handler after the start loses
  // nothing, since no event has been read yet. The raw pointer stays good because the handler
  // lives in the session it points to and moving the unique_ptr does not move that object.
  // Replacing on_event ends the answering.
  host->on_event = [raw, trace, token](const HostEvent& e) {
    if (trace) std::cerr << "event: " << e.payload << "\n";
    if (e.name() != "token_request") return;
    std::string out;
    core::json::Writer w(out);
    w.begin_object().field("command", "provide_token").field("account_id", e.text("account_id"));
    w.key("request_id").value(*e.get("request_id"));
    w.field("token", token).end_object();
    raw->send(out);
  };
  return host;
}

}  // namespace orlin::e2e
