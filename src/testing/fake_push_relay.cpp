// The fake push relay: the session API of the relay as the cloud push client speaks it.

#include "testing/fake_push_relay.h"

#include <fmt/format.h>

#include "core/json.h"

namespace orlin::testing {
namespace json = core::json;

namespace {

constexpr std::string_view kSessions = "/push/v1/sessions";

std::string q(std::string_view s) { return json::quote_debug(s); }

ScriptedReply error(int status, std::string_view what) {
  return ScriptedReply::json(status, R"({"error":)" + q(what) + "}");
}

// Gives nullptr both for a value that is not an object and for a missing key, so callers need one
// check. With duplicate keys the first one wins.
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* object = v.as_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

FakePushRelay::FakePushRelay(const TestCert& leaf, std::string bearer,
                             std::function<std::int64_t()> now_seconds)
    : bearer_(std::move(bearer)), now_seconds_(std::move(now_seconds)) {
  // Started last, in the body, because a request may arrive at once and `handle` needs the bearer
  // and the clock already in place.
  service_ =
      std::make_unique<HttpsService>(leaf, [this](const HttpExchange& r) { return handle(r); });
}

// Stops the service before the other members are destroyed, since its handler reaches them through
// `this`.
FakePushRelay::~FakePushRelay() { service_.reset(); }

std::string FakePushRelay::origin() const {
  return "https://127.0.0.1:" + std::to_string(service_->port());
}

std::vector<HttpExchange> FakePushRelay::requests() { return service_->requests(); }

std::size_t FakePushRelay::count(Call call) {
  std::lock_guard lock(mutex_);
  return counts_[call];
}

bool FakePushRelay::wait_for_requests(std::size_t n) { return service_->wait_for_requests(n); }

// Scripted replies are used first in, first out per kind of call, ahead of the relay's own
// behaviour but after the bearer check.
void FakePushRelay::script(Call call, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[call].push_back(std::move(reply));
}

void FakePushRelay::queue_heartbeat() {
  std::lock_guard lock(mutex_);
  queue_.push_back({Queued::Kind::Heartbeat, {}});
}

// The empty text makes `envelope` fall back to the session's real client state.
void FakePushRelay::queue_trigger() {
  std::lock_guard lock(mutex_);
  queue_.push_back({Queued::Kind::Trigger, {}});
}

void FakePushRelay::queue_trigger_with_state(std::string client_state) {
  std::lock_guard lock(mutex_);
  queue_.push_back({Queued::Kind::Trigger, std::move(client_state)});
}

void FakePushRelay::queue_raw(std::string text) {
  std::lock_guard lock(mutex_);
  queue_.push_back({Queued::Kind::Raw, std::move(text)});
}

void FakePushRelay::answer_idle_polls(bool on) {
  std::lock_guard lock(mutex_);
  answer_idle_polls_ = on;
}

// Later calls with an old id get 404. The id counter keeps running, so a new session does not
// reuse a dropped id.
void FakePushRelay::drop_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::size_t FakePushRelay::live_sessions() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t FakePushRelay::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Gives nullopt both when the newest session is gone and when it exists but has no grant yet.
std::optional<std::string> FakePushRelay::bound_grant() {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(newest_);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.grant_id;
}

// Runs with the mutex already held by `handle`. Raw items return early and use up neither a
// sequence number nor a nonce. `seq` counts per session from 1, while the nonce counter is shared
// by all sessions and printed as 32 hex digits, so 26 ends in "1a". The object is left open until
// the end so that graph triggers can add their two fields.
std::string FakePushRelay::envelope(const std::string& id, Session& session, const Queued& item) {
  if (item.kind == Queued::Kind::Raw) return item.text;
  const bool trigger = item.kind == Queued::Kind::Trigger;
  std::string out = fmt::format(
      R"({{"v":1,"kind":{},"session_id":{},"account_id":{},"provider":{},"sent_at":{},"seq":{},"nonce":"{:032x}")",
      q(trigger ? "trigger" : "heartbeat"), q(id), q(session.account_id), q(session.provider),
      now_seconds_(), ++session.seq, ++nonces_);
  if (trigger && session.provider == "graph") {
    const std::string& state = item.text.empty() ? session.client_state : item.text;
    out += R"(,"subscription_id":)" + q(session.grant_id.value_or("")) + R"(,"client_state":)" +
           q(state);
  }
  return out + "}";
}

// Called under the lock, so nothing here may lock again; `origin` does not. Bad JSON, a missing
// field and a field that is not a string all give the same 400.
ScriptedReply FakePushRelay::create(const HttpExchange& request) {
  auto body = json::parse(request.body);
  const json::Value* account = body ? member(*body, "account_id") : nullptr;
  const json::Value* provider = body ? member(*body, "provider") : nullptr;
  if (!account || !account->as_string() || !provider || !provider->as_string()) {
    return error(400, "account_id and provider are required");
  }
  const std::string id = "sess-" + std::to_string(++created_);
  Session session{*account->as_string(), *provider->as_string(), "cs-" + id + "-secret", {}, 0};
  std::string answer = R"({"session_id":)" + q(id);
  if (session.provider == "gmail") {
    answer += R"(,"topic":"projects/orlin-test/topics/push")";
  } else {
    answer += R"(,"notification_url":)" + q(origin() + "/notify/" + id) + R"(,"client_state":)" +
              q(session.client_state);
  }
  // Moved only after the answer is built, because the answer reads the session's provider and
  // client state.
  sessions_[id] = std::move(session);
  newest_ = id;
  return ScriptedReply::json(201, answer + "}");
}

ScriptedReply FakePushRelay::handle(const HttpExchange& request) {
  std::lock_guard lock(mutex_);
  const std::string path = path_of(request.target);
  Call call;
  std::string id;
  if (request.method == "POST" && path == kSessions) {
    call = Call::Create;
  } else if (path.starts_with(std::string(kSessions) + "/")) {
    // For "/push/v1/sessions/sess-1/next" the rest is "sess-1/next", the id "sess-1" and the tail
    // "/next". Without a slash the id takes the whole rest and the tail is empty, as DELETE
    // requires.
    std::string rest = path.substr(kSessions.size() + 1);
    const auto slash = rest.find('/');
    id = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    if (request.method == "PUT" && tail == "/binding") {
      call = Call::Bind;
    } else if (request.method == "GET" && tail == "/next") {
      call = Call::Poll;
    } else if (request.method == "DELETE" && tail.empty()) {
      call = Call::Delete;
    } else {
      return error(404, "no such route");
    }
  } else {
    return error(404, "no such route");
  }
  // Counted before the bearer check, so refused calls count too, but unknown routes do not.
  ++counts_[call];
  if (request.header("Authorization") != "Bearer " + bearer_) return error(401, "bad bearer");
  // Comes before the session lookup, so a scripted reply works for an unknown id and changes no
  // session and no queued item. A scripted Create therefore makes no session.
  if (auto& scripted = scripted_[call]; !scripted.empty()) {
    ScriptedReply reply = std::move(scripted.front());
    scripted.pop_front();
    return reply;
  }
  if (call == Call::Create) return create(request);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return error(404, "unknown session");
  Session& session = it->second;
  switch (call) {
    case Call::Create:
      break;
    case Call::Bind: {
      auto body = json::parse(request.body);
      const json::Value* grant = body ? member(*body, "grant_id") : nullptr;
      const json::Value* expires = body ? member(*body, "expires_at_ms") : nullptr;
      // The expiry only has to be present; its value is echoed unchanged. Binding again replaces
      // the grant.
      if (!grant || !grant->as_string() || !expires) return error(400, "grant required");
      session.grant_id = *grant->as_string();
      return ScriptedReply::json(200, R"({"grant_id":)" + q(*grant->as_string()) +
                                          R"(,"expires_at_ms":)" + json::to_text(*expires) + "}");
    }
    case Call::Poll: {
      // Refused before the queue is touched, so the item waits for a poll after binding.
      if (!session.grant_id) return error(409, "session not bound");
      Queued item;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      } else if (!answer_idle_polls_) {
        // An item queued from now on stays in the queue until another poll arrives; this one does
        // not pick it up.
        return ScriptedReply::stall();
      }
      return ScriptedReply::json(200, envelope(id, session, item));
    }
    case Call::Delete:
      // Ends the life of `session`, which refers into the erased entry, so it must not be used
      // after this.
      sessions_.erase(it);
      return ScriptedReply::http(204, "");
  }
  return error(500, "unreachable");
}

}  // namespace orlin::testing
