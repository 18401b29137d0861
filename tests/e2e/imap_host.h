#pragma once
// What a host does around an IMAP account, shared by the main job's session driver, the
// whole-daemon tests and the sync benchmark: a private Dovecot seeded with the sample
// mailbox, the account's add_account command (with the loopback certificate fingerprints a
// user has confirmed), the fingerprint a refused first connection reports, and a session
// with the daemon that keeps every event it has seen.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/system_error.hpp>

#include "core/json.h"
#include "process.h"

namespace orlin::testing {
class DovecotPeer;
}  // namespace orlin::testing

namespace orlin::e2e {

struct HostEvent;

// The sample mailbox writer beside the build (scripts/sample_mailbox.py).
std::string sample_mailbox_script();

// Writes the seeded sample mailbox (`messages` messages) as `user`'s maildir on `peer` and
// gives it to the mail user. Empty on success, otherwise what went wrong.
std::string seed_sample_mailbox(const testing::DovecotPeer& peer, const std::string& user,
                                int messages, int seed);

// seed_sample_mailbox, plus one INBOX message whose body holds a word no sample body has
// ("quokkaberry", Message-ID <marker@example.org>), to find it again by a search.
std::string seed_marked_mailbox(const testing::DovecotPeer& peer, const std::string& user,
                                int messages, int seed);

// Whether the host's own add-on is built here (scripts/setup.sh builds it).
bool host_addon_built();
// What the host's add-on counts in the store `db` (opened with `hex_key`) for `account`:
// tests/e2e/store_counts.js's one JSON line on standard output.
ProcessResult host_addon_counts(const std::string& db, const std::string& account,
                                const std::string& hex_key);
// The threads of `account` the store holds without any message row, as the add-on reads
// them: {"threads_without_messages":[...]}.
ProcessResult host_addon_empty_threads(const std::string& db, const std::string& account,
                                       const std::string& hex_key);
// One thread of `account` as the add-on reads it from the store, one JSON line:
// {"labels":[...],"message_count":N,"messages":[ids ascending]}, or null when not stored.
ProcessResult host_addon_thread(const std::string& db, const std::string& account,
                                const std::string& hex_key, const std::string& thread_id);
// Every thread of `account` as the add-on reads it from the store, one JSON line each, in the
// form host_addon_thread gives with the thread's id added under "thread_id".
ProcessResult host_addon_threads(const std::string& db, const std::string& account,
                                 const std::string& hex_key);
// Every thread of `account` as the host lists it, read by the add-on from the store, one JSON
// line each: {"thread_id":...,"subject":...,"participants":[names],"messages":[[subject,
// sender name], ...]}, threads and messages by id; a nameless address stands for its name.
ProcessResult host_addon_titles(const std::string& db, const std::string& account,
                                const std::string& hex_key);

// Labels of a thread header or stored thread as text: a system role's name, or "custom:"
// and the key.
std::set<std::string> labels_of(const core::json::Value& header);

// A thread as the store should hold it and as the host should hear of it: the labels of the
// folders its messages are in, its count and its messages' ids (ascending).
struct ThreadShape {
  std::set<std::string> labels;
  std::uint64_t message_count = 0;
  std::vector<std::string> messages;
  bool operator==(const ThreadShape&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ThreadShape& t);
// Every thread of `account` the store holds, as the add-on reads it; none when the add-on
// failed, `error` then telling why.
std::optional<std::map<std::string, ThreadShape>> host_addon_shapes(const std::string& db,
                                                                    const std::string& account,
                                                                    const std::string& hex_key,
                                                                    std::string& error);

// The read state of one thread, as the store or the server holds it: its unread count and
// the ids of its unread and of its starred messages.
struct ThreadStates {
  std::uint64_t unread_count = 0;
  std::set<std::string> unread;
  std::set<std::string> starred;
  bool operator==(const ThreadStates&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ThreadStates& t);
// Every thread of `account` the store holds, as the add-on reads it (message rows without a
// thread row count as a thread of unread count 0); none when the add-on failed, `error` then
// telling why.
std::optional<std::map<std::string, ThreadStates>> host_addon_states(const std::string& db,
                                                                     const std::string& account,
                                                                     const std::string& hex_key,
                                                                     std::string& error);

// Where two views of the account's threads differ, thread by thread; empty when they agree.
template <class T>
std::vector<std::string> differences(const std::map<std::string, T>& stored,
                                     const std::map<std::string, T>& server) {
  auto text = [](const T& t) {
    std::ostringstream os;
    os << t;
    return os.str();
  };
  std::vector<std::string> out;
  for (const auto& [id, t] : server) {
    auto it = stored.find(id);
    if (it == stored.end()) {
      out.push_back(id + " missing");
    } else if (!(it->second == t)) {
      out.push_back(id + " stored " + text(it->second) + " server " + text(t));
    }
  }
  for (const auto& [id, t] : stored) {
    if (!server.contains(id)) out.push_back(id + " stored " + text(t) + ", not on the server");
  }
  return out;
}

// The announcements in `events` of any of `threads` whose unread count is not the one
// `expected` holds for that thread, one text each; empty when every one is right.
std::vector<std::string> miscounted_unread(const std::vector<HostEvent>& events,
                                           const std::set<std::string>& threads,
                                           const std::map<std::string, ThreadStates>& expected);

// What the host's add-on reads of `account` in the store: the line of its threads without
// messages, then the line of its counts (a failed run gives its exit status and standard
// error instead). `stored_shape` is that text for a store with no such thread, `threads`
// threads and `messages` messages whose counts add up.
std::string host_addon_shape(const std::string& db, const std::string& account,
                             const std::string& hex_key);
std::string stored_shape(std::size_t threads, std::size_t messages);

// A fresh random 64-hex-digit store key; never printed.
std::string random_hex_key();

struct ImapAccount {
  std::string account_id = "demo";
  std::string email = "demo@example.org";
  std::string username;
  std::string password;
  std::uint16_t imap_port = 0;  // implicit TLS on 127.0.0.1
  std::uint16_t smtp_port = 0;  // STARTTLS on 127.0.0.1
  std::string smtp_username;    // empty: the IMAP login is used
  std::string smtp_password;
  // The loopback certificates the user confirmed (64 lowercase hex digits); none before.
  std::optional<std::string> imap_cert_sha256;
  std::optional<std::string> smtp_cert_sha256;
};

std::string add_account_command(std::uint64_t request_id, const ImapAccount& account);

// The account of `user` on `peer` (implicit TLS for IMAP, the plain port for SMTP), under
// `account_id` with the address `email`.
ImapAccount account_on(const testing::DovecotPeer& peer, const std::string& user,
                       std::string account_id, std::string email);

// The fingerprint in an "[orlin-tofu state=unconfirmed host=<host> sha256=<hex>]" trailer
// anywhere in an event's text, when the host is `host`.
std::optional<std::string> unconfirmed_fingerprint(std::string_view event_payload,
                                                   std::string_view host = "127.0.0.1");

// One event the daemon sent: the payload as received and its parsed value.
struct HostEvent {
  std::string payload;
  core::json::Value value;
  std::string name() const;  // "event"
  std::string text(std::string_view key) const;
  const core::json::Value* get(std::string_view key) const;
};

// Members of JSON objects.
const core::json::Value* member(const core::json::Value& v, std::string_view key);
std::string text_of(const core::json::Value& v, std::string_view key);
const core::json::Value::Array* array_of(const core::json::Value& v, std::string_view key);

// A number member of a header, 0 when absent.
std::uint64_t count_of(const core::json::Value& header, std::string_view key);
// Lower-case hex SHA-256, as confirmation digests carry it.
std::string sha256_hex(std::string_view bytes);

// An account whose mail goes through a provider's REST API with the host's brokered token;
// its servers only name the provider, and `ca_pem` is the test CA the fake service uses.
struct BrokeredAccount {
  std::string account_id;
  std::string email;
  std::string display_name;
  std::string mail_host;  // e.g. "imap.gmail.com"
  std::string provider;   // "google" or "m365"
};
std::string add_brokered_account_command(std::uint64_t request_id, const BrokeredAccount& account,
                                         const std::string& ca_pem);

// Fake services of the whole-daemon tests listen on port 443 of a loopback address that the
// daemon's hosts file maps the service's host to. Tests of one binary run side by side, so
// each takes a free address of the range `net` (e.g. "127.61.9."), starting at a place that
// differs between processes; `make(address)` builds the service and throws when the address
// is taken.
template <class Make>
auto listen_on_free_loopback(std::string_view net, std::string& address, Make&& make) {
  const unsigned start = static_cast<unsigned>(::getpid());
  for (unsigned i = 0;; ++i) {
    address = std::string(net) + std::to_string(2 + (start + i) % 250);
    try {
      return make(address);
    } catch (const boost::system::system_error& e) {
      if (e.code().value() != EADDRINUSE || i + 1 >= 250) throw;
    }
  }
}

// The answer to request `request_id` of the event named `name`.
bool is_answer(const HostEvent& e, std::string_view name, std::uint64_t request_id);
// A sync status of an account at rest.
bool is_idle(const HostEvent& e);
// The latest header of every thread the deltas announced and did not remove.
std::map<std::string, core::json::Value> threads_from(const std::vector<HostEvent>& events);
// The unread count of the latest header of every thread the deltas announced and did not
// remove.
std::map<std::string, std::uint64_t> announced_unread(const std::vector<HostEvent>& events);
// The messages these thread headers count together.
std::uint64_t message_count_sum(const std::map<std::string, core::json::Value>& threads);

// The host's vault of OAuth tokens, as the desktop host keeps it: what the daemon asks it to
// persist (persist_oauth_tokens) is kept as compact JSON, and its requests for them
// (request_stored_oauth_tokens) are answered from it.
struct TokenVault {
  std::map<std::string, std::string> tokens;  // account -> persisted tokens (compact JSON)
  // The tokens of a persist_oauth_tokens event, as compact JSON.
  static std::string persisted(const HostEvent& e);
  // The provide_stored_oauth_tokens answer to a request_stored_oauth_tokens event: the
  // account's tokens, or none when the vault holds nothing for it.
  std::string answer(const HostEvent& request) const;
};

// A daemon on `db` driven as a host drives it. Every event is kept (and handed to
// `on_event` when set, e.g. to print it) in arrival order.
class HostSession {
 public:
  HostSession(const std::string& binary, const std::string& db, const std::string& hex_key,
              const std::vector<std::string>& env = {});
  bool started() const { return child_ != nullptr; }
  void send(std::string_view command);
  // Reads events until one satisfies `pred` (true), or `timeout_ms` have passed in all or
  // the daemon's output ends (false). Every event read is kept.
  bool wait_for(const std::function<bool(const HostEvent&)>& pred, int timeout_ms = 30000);
  // Reads events until none arrives for `quiet_ms`.
  void drain(int quiet_ms);
  const std::vector<HostEvent>& events() const { return events_; }
  std::function<void(const HostEvent&)> on_event;
  ChildProcess& child() { return *child_; }
  // Ends standard input, reads the remaining events and returns the exit status.
  int finish();

 private:
  std::optional<HostEvent> next(int timeout_ms);
  std::unique_ptr<ChildProcess> child_;
  std::vector<HostEvent> events_;
};

// Sends `head` + `request_id` + `rest` (a command whose request id is its last field before
// `rest`) and waits for the `answer` event to that request; whether it came.
bool ask_and_wait(HostSession& host, std::uint64_t request_id, const std::string& head,
                  std::string_view answer, const std::string& rest, int timeout_ms);

// Wakes the account with `wake` and waits for it to rest, until `differences_now` finds
// nothing, at most `wakes` times; what still differs (or that the account did not rest).
std::vector<std::string> settle_by_waking(
    HostSession& host, int wakes, int timeout_ms, const std::function<void()>& wake,
    const std::function<std::vector<std::string>()>& differences_now);

// Lets a run that is meant to be interrupted end. With `stopped` the daemon must end itself
// at its stop point (status 86), its events read meanwhile so that its token requests are
// answered; otherwise it runs until `thread` has been announced and the account rests or
// fails, and then its input ends. Empty when the run ended so, otherwise what went wrong.
std::string end_interrupted_run(HostSession& host, bool stopped, const std::string& thread,
                                int timeout_ms);

// `binary` started through the namespace runner `ns_run` with `hosts` as its hosts file,
// its token requests answered with `token` as the host's broker answers them. Events are
// printed when ORLIN_E2E_TRACE is set.
std::unique_ptr<HostSession> start_in_namespace(const std::string& ns_run,
                                                const std::string& binary, const std::string& db,
                                                const std::string& hex_key,
                                                const std::string& hosts, const std::string& token,
                                                std::vector<std::string> env = {});

}  // namespace orlin::e2e
