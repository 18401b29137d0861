#pragma once
// A fake push relay over loopback TLS, answering the relay's session API as the daemon
// uses it: session creation (201 with a session id, a Gmail topic or a Graph notification
// URL and client state), binding a provider grant (200 echoing it), the long poll (200 with
// one envelope) and deletion (204). Unknown sessions are 404, a poll before binding 409,
// a wrong bearer 401.
//
// Envelopes are queued by the test and stamped when a poll takes them: the session's own
// ids, the test's wall clock (`now_seconds`), the session's next `seq` and a fresh nonce;
// a Graph trigger names the bound grant and the session's client state. A poll that finds
// nothing queued is held open without an answer, as a relay holds its long poll; it ends
// when the fake is destroyed. Tests on real time can have such a poll answered with a
// heartbeat at once instead (`answer_idle_polls`). `script` replaces the next answer of one
// kind of call.
//
// Thread-safe; the service runs on its own thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_service.h"
#include "testing/net_peers.h"

namespace orlin::testing {

class FakePushRelay {
 public:
  enum class Call : std::uint8_t { Create, Bind, Poll, Delete };

  FakePushRelay(const TestCert& leaf, std::string bearer,
                std::function<std::int64_t()> now_seconds);
  ~FakePushRelay();

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  std::vector<HttpExchange> requests();
  // Requests of one kind so far.
  std::size_t count(Call call);
  bool wait_for_requests(std::size_t n);

  // The next call of that kind gets `reply` (its own effect on the relay skipped).
  void script(Call call, ScriptedReply reply);
  // Envelopes for the next polls of any session, in order.
  void queue_heartbeat();
  void queue_trigger();
  // A trigger whose client state is replaced by `client_state`.
  void queue_trigger_with_state(std::string client_state);
  // Raw envelope text, sent as it stands.
  void queue_raw(std::string text);
  // A poll that finds nothing queued gets a heartbeat at once instead of being held: a relay
  // that holds its long poll for no time, which the API allows ("up to" its wait).
  void answer_idle_polls(bool on);
  // Forgets every session, as a relay restart would (their polls and binds then get 404).
  void drop_sessions();

  std::size_t live_sessions();
  // Envelopes queued and not yet taken by a poll.
  std::size_t queued();
  // The grant bound to the newest session, if any.
  std::optional<std::string> bound_grant();

 private:
  struct Session {
    std::string account_id;
    std::string provider;
    std::string client_state;
    std::optional<std::string> grant_id;
    std::uint64_t seq = 0;
  };
  struct Queued {
    enum class Kind : std::uint8_t { Heartbeat, Trigger, Raw } kind = Kind::Heartbeat;
    std::string text;  // Raw: the envelope; Trigger: a replacement client state, if not empty
  };

  ScriptedReply handle(const HttpExchange& request);
  ScriptedReply create(const HttpExchange& request);
  std::string envelope(const std::string& id, Session& session, const Queued& item);

  std::string bearer_;
  std::function<std::int64_t()> now_seconds_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::string newest_;
  std::uint64_t created_ = 0;
  std::uint64_t nonces_ = 0;
  bool answer_idle_polls_ = false;
  std::deque<Queued> queue_;
  std::map<Call, std::deque<ScriptedReply>> scripted_;
  std::map<Call, std::size_t> counts_;
  std::unique_ptr<HttpsService> service_;
};

}  // namespace orlin::testing
