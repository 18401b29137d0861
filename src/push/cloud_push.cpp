/*
 * Keeps one relay session and one provider grant working for an account, and turns relay polls
 * into ingest decisions. Each `step` does whatever is still missing, in order: create the session,
 * register with the provider, bind the grant to the session, and poll once a binding exists.
 * Failures reset just the members that the next `step` must rebuild, so recovery depends on the
 * caller calling `step` again. `stop` and `release` tear the same state down. That state is used
 * across awaits with no lock here, so calls on one object must run one after another.
 */
#include "push/cloud_push.h"

#include <limits>

namespace orlin::push {
namespace asio = boost::asio;
namespace json = core::json;

namespace {

// Five minutes, the least time between two re-registrations caused by HTTP 503.
constexpr std::int64_t kGraphReregisterSpacingMs = 300'000;

// The first match wins if a key is repeated. The pointer leads into `v`, so it must not outlive
// it.
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* object = v.as_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A missing key and a value that is not a string both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> optional_string(const json::Value& v, std::string_view key) {
  const json::Value* found = member(v, key);
  if (!found || !found->as_string()) return std::nullopt;
  return *found->as_string();
}

bool status_is(const RelayCallError& e, std::uint16_t status) {
  return e.kind == RelayCallError::Kind::Status && e.status == status;
}

// Overflow in either direction gives the maximum, which suits adding an elapsed time to a clock
// reading.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

// The origin is checked up front because request URLs are built by appending paths directly to it.
Result<std::unique_ptr<CloudPush>, std::string> CloudPush::make(rest::HttpsTransportPtr transport,
                                                                CloudPushProviderPtr provider,
                                                                std::string origin,
                                                                std::string relay_account_id,
                                                                core::Clock& clock) {
  if (!endpoint_valid(origin) || !safe_id(relay_account_id)) {
    return fail(std::string("push requires an HTTPS relay origin and a relay account id"));
  }
  return std::unique_ptr<CloudPush>(new CloudPush(std::move(transport), std::move(provider),
                                                  std::move(origin), std::move(relay_account_id),
                                                  clock));
}

// Needs `bootstrap_` to be set. The session id goes into the path unescaped, which is why
// `step_body` checks it before storing it.
std::string CloudPush::session_url() const {
  return origin_ + "/push/v1/sessions/" + bootstrap_->session_id;
}

asio::awaitable<Result<json::Value, RelayCallError>> CloudPush::request(rest::HttpsRequest request,
                                                                        std::uint16_t expected) {
  return relay_call(*transport_, clock_, std::move(request), expected);
}

// Wraps `step_body` so that each of its many exits updates the status in one place. A failed step
// also drops the last contact time.
asio::awaitable<Result<IngestDecision, std::string>> CloudPush::step(std::int64_t now_ms) {
  auto result = co_await step_body(now_ms);
  if (result) {
    last_error_.reset();
  } else {
    last_error_ = result.error();
    last_contact_ms_.reset();
  }
  co_return result;
}

asio::awaitable<Result<IngestDecision, std::string>> CloudPush::step_body(std::int64_t now_ms) {
  const PushKind kind = provider_->kind();
  if (!bootstrap_) {
    json::Value::Object body{{"account_id", relay_account_id_},
                             {"provider", std::string(provider_name(kind))}};
    auto created = co_await request(
        rest::HttpsRequest::with_body(rest::HttpMethod::Post, origin_ + "/push/v1/sessions", body),
        201);
    if (!created) co_return fail(created.error().message(201));
    auto session_id = optional_string(*created, "session_id");
    if (!session_id || !safe_id(*session_id)) co_return fail(std::string("relay missing session_id"));
    // The validator is built before `bootstrap_` is set, so a rejection leaves no session behind
    // and the next step creates another.
    auto validator = RelayIngest::make(relay_account_id_, kind, *session_id);
    if (!validator) co_return fail(reject_text(validator.error()));
    ingest_ = std::move(*validator);
    bootstrap_ = PushBootstrap{*session_id, optional_string(*created, "topic"),
                               optional_string(*created, "notification_url"),
                               optional_string(*created, "client_state"),
                               optional_string(*created, "subscription_id")};
  }

  // A Graph subscription notifies with the client state the relay gave when it was made; a
  // session that no longer has it would refuse every trigger.
  if (grant_ && grant_->client_state && bootstrap_->client_state != grant_->client_state) {
    co_return fail(std::string("relay lost the Graph registration binding"));
  }

  // Renewal is due at the exact millisecond: with `renew_at_ms` 1000, a step at 999 keeps the
  // grant and one at 1000 renews it.
  if (reregister_ || !grant_ || now_ms >= grant_->renew_at_ms) {
    auto registered = co_await provider_->register_push(*bootstrap_, grant_, now_ms);
    if (!registered) co_return fail(std::string("provider push registration/renewal failed"));
    // A renewal time that is not in the future would make every later step register again.
    if (registered->expires_at_ms <= now_ms || registered->renew_at_ms <= now_ms ||
        !safe_id(registered->grant_id)) {
      co_return fail(std::string("provider returned unusable push grant"));
    }
    grant_ = std::move(*registered);
    // The relay still knows the previous grant, so the new one has to be bound before polling.
    bound_ = false;
    reregister_ = false;
  }

  if (!bound_) {
    json::Value::Object body{{"expires_at_ms", json::Value(grant_->expires_at_ms)},
                             {"grant_id", grant_->grant_id}};
    auto bound = co_await request(
        rest::HttpsRequest::with_body(rest::HttpMethod::Put, session_url() + "/binding", body),
        200);
    if (!bound) {
      const RelayCallError& e = bound.error();
      if (status_is(e, 404) || status_is(e, 410)) co_return session_gone(e.status);
      if (status_is(e, 409)) {
        forget_grant();
        reregister_ = true;
        co_return fail(std::string("relay refused the provider grant (HTTP 409) \u2014 re-registering"));
      }
      co_return fail(e.message(200));
    }
    const auto echoed_id = optional_string(*bound, "grant_id");
    const json::Value* echoed_expiry = member(*bound, "expires_at_ms");
    // The expiry must echo back as an unsigned integer. The sign is tested before the cast, since
    // -1 would turn into 18446744073709551615.
    const auto* expiry = echoed_expiry ? std::get_if<std::uint64_t>(&echoed_expiry->v) : nullptr;
    if (echoed_id != grant_->grant_id || !expiry || grant_->expires_at_ms < 0 ||
        *expiry != static_cast<std::uint64_t>(grant_->expires_at_ms)) {
      co_return fail(std::string("relay binding readback mismatch"));
    }
    // Done before `bound_` is set, so a refusal here makes the next step repeat the binding
    // instead of polling.
    if (grant_->client_state) {
      if (!ingest_) co_return fail(std::string("relay validator absent"));
      auto bound_graph = ingest_->bind_graph(grant_->grant_id, *grant_->client_state);
      if (!bound_graph) co_return fail(reject_text(bound_graph.error()));
    }
    bound_ = true;
    // The account syncs once after every new binding: whatever happened while nothing was
    // bound reached no relay.
    co_return IngestDecision(ingest_decision::Trigger{relay_account_id_});
  }

  if (!ingest_) co_return fail(std::string("relay validator absent"));
  const auto started = clock_.now();
  auto polled = co_await request(
      rest::HttpsRequest::get(session_url() + "/next?after=" + std::to_string(ingest_->last_seq()) +
                              "&wait_seconds=25"),
      200);
  if (!polled) {
    const RelayCallError& e = polled.error();
    if (status_is(e, 404) || status_is(e, 410)) co_return session_gone(e.status);
    if (status_is(e, 409)) {
      // Session and grant are both kept; the next step only repeats the PUT.
      bound_ = false;
      co_return fail(std::string("relay session not bound (HTTP 409) \u2014 rebinding"));
    }
    if (status_is(e, 503)) {
      // With the last re-registration at 1,000,000, another is allowed from 1,300,000 on. The step
      // fails either way; the flag only affects the next one.
      if (kind == PushKind::Graph &&
          (!graph_reregister_at_ms_ || *graph_reregister_at_ms_ <= now_ms - kGraphReregisterSpacingMs)) {
        reregister_ = true;
        graph_reregister_at_ms_ = now_ms;
      }
      co_return fail(std::string("relay reports push unavailable (HTTP 503)"));
    }
    co_return fail(e.message(200));
  }
  // The relay may hold the poll for 25 seconds, so `now_ms` is stale by now. With `now_ms` 10,000
  // and a 25,000 ms wait, `end` is 35,000 and the validator gets 35 seconds.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started);
  const std::int64_t end = saturating_add(now_ms, took.count());
  auto decision = ingest_->ingest(json::to_text(*polled), end / 1000);
  if (!decision) co_return fail(reject_text(decision.error()));
  last_contact_ms_ = end;
  // Only an accepted poll clears the count; creating or binding a session does not.
  session_expiries_ = 0;
  co_return std::move(*decision);
}

// `grant_` and `session_expiries_` survive, so a new session can bind the existing grant, and
// repeated losses are still noticed.
void CloudPush::forget_session() {
  bootstrap_.reset();
  ingest_.reset();
  bound_ = false;
  last_contact_ms_.reset();
}

// The first loss is reported as a heartbeat, and the next step creates a new session. A second
// loss with no accepted poll in between is an error. The counter stops at its maximum because
// wrapping to 0 would look like a first loss.
Result<IngestDecision, std::string> CloudPush::session_gone(std::uint16_t status) {
  forget_session();
  const bool again = session_expiries_ > 0;
  if (session_expiries_ < std::numeric_limits<std::uint32_t>::max()) ++session_expiries_;
  if (again) {
    return fail("relay session expired repeatedly (HTTP " + std::to_string(status) + ")");
  }
  return IngestDecision(ingest_decision::Heartbeat{});
}

// 404 and 410 count as success, since the session is already gone. `bootstrap_` is left for the
// caller to clear.
asio::awaitable<Result<void, std::string>> CloudPush::delete_session() {
  if (!bootstrap_) co_return Result<void, std::string>();
  rest::HttpsRequest del = rest::HttpsRequest::del(session_url());
  auto deleted = co_await request(std::move(del), 204);
  if (!deleted && !status_is(deleted.error(), 404) && !status_is(deleted.error(), 410)) {
    co_return fail(deleted.error().message(204));
  }
  co_return Result<void, std::string>();
}

// The session is deleted even when the provider teardown fails. State is cleared only if both
// succeed, so a repeated call still has the grant and session id to try again.
asio::awaitable<Result<void, std::string>> CloudPush::stop() {
  last_error_ = "push stopped";
  std::optional<std::string> provider_error;
  if (grant_) {
    auto stopped = co_await provider_->stop(*grant_);
    if (!stopped) provider_error = "provider push teardown failed";
  }
  auto deleted = co_await delete_session();
  if (!provider_error && deleted) {
    grant_.reset();
    forget_session();
    co_return Result<void, std::string>();
  }
  if (provider_error && !deleted) co_return fail(*provider_error + "; " + deleted.error());
  if (provider_error) co_return fail(std::move(*provider_error));
  co_return fail(std::move(deleted.error()));
}

// Unlike `stop`, this makes no provider call and keeps `grant_`; only the relay session ends.
asio::awaitable<Result<void, std::string>> CloudPush::release() {
  last_error_ = "push stopped";
  auto deleted = co_await delete_session();
  if (!deleted) co_return fail(std::move(deleted.error()));
  forget_session();
  co_return Result<void, std::string>();
}

}  // namespace orlin::push
