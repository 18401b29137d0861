#pragma once
// The relay session of one account and the provider registration bound to it.
//
// `CloudPush` holds what push knows about the relay and the provider: the relay session
// (`PushBootstrap`), the provider's registration (`PushGrant`, a Gmail mailbox watch or a
// Graph subscription made through the account's `CloudPushProvider`), whether that
// registration is bound to the session, the session's envelope validator, when an envelope
// was last accepted and the last error. `step` does the one thing that is due — create a
// session, register or renew, bind, or long-poll once — and says whether the account should
// be woken; it never retries by itself (the push worker does, after 15 s). `stop` ends the
// provider registration and deletes the session; `release` only deletes the session.
//
// Every failed step is one text, kept as `last_error` until a step succeeds. Provider
// failures are reduced to fixed texts: their own may carry server detail the host does not
// need.
//
// Owned by one push worker; one step at a time; no locks of its own. A step abandoned in the
// middle (the worker's limit, or a stop) leaves the state it reached.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/provider/error.h"
#include "core/result.h"
#include "core/runtime.h"
#include "push/relay_client.h"
#include "push/relay_ingest.h"

namespace orlin::push {

// The relay session as its creation answer describes it.
struct PushBootstrap {
  std::string session_id;
  std::optional<std::string> topic;             // where a Gmail watch publishes
  std::optional<std::string> notification_url;  // what a Graph subscription notifies
  std::optional<std::string> client_state;      // the Graph subscription's client state
  std::optional<std::string> subscription_id;
  bool operator==(const PushBootstrap&) const = default;
};

// One provider registration; times in milliseconds since the Unix epoch. Gmail: the grant id
// is the history id the watch started at, without a client state. Graph: the subscription
// id and its client state.
struct PushGrant {
  std::string grant_id;
  std::optional<std::string> client_state;
  std::int64_t expires_at_ms = 0;
  std::int64_t renew_at_ms = 0;
  bool operator==(const PushGrant&) const = default;
};

// What a mail backend offers for push.
class CloudPushProvider {
 public:
  virtual ~CloudPushProvider() = default;
  virtual PushKind kind() const = 0;
  // Starts (or renews, given the current grant) the provider's registration for the
  // session.
  virtual boost::asio::awaitable<Result<PushGrant, core::ProviderError>> register_push(
      PushBootstrap bootstrap, std::optional<PushGrant> current, std::int64_t now_ms) = 0;
  // Ends the registration.
  virtual boost::asio::awaitable<Result<void, core::ProviderError>> stop(PushGrant grant) = 0;
};
using CloudPushProviderPtr = std::shared_ptr<CloudPushProvider>;

class CloudPush {
 public:
  // The origin must be an https origin and the relay account id a safe identifier.
  // `clock` (limits of relay calls, duration of long polls) must outlive the push.
  static Result<std::unique_ptr<CloudPush>, std::string> make(
      rest::HttpsTransportPtr transport, CloudPushProviderPtr provider, std::string origin,
      std::string relay_account_id, core::Clock& clock = core::real_clock());

  // One step at wall-clock time `now_ms`.
  boost::asio::awaitable<Result<IngestDecision, std::string>> step(std::int64_t now_ms);
  // Teardown with unregistration: the provider's stop, then the session's deletion.
  boost::asio::awaitable<Result<void, std::string>> stop();
  // Teardown keeping the registration: the session's deletion.
  boost::asio::awaitable<Result<void, std::string>> release();

  PushKind kind() const { return provider_->kind(); }
  const std::optional<PushBootstrap>& bootstrap() const { return bootstrap_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  const std::optional<std::int64_t>& last_contact_ms() const { return last_contact_ms_; }
  const std::optional<PushGrant>& grant() const { return grant_; }
  bool bound() const { return bound_; }
  bool reregister() const { return reregister_; }
  std::uint32_t session_expiries() const { return session_expiries_; }

  // What the push worker changes between steps.
  void request_reregistration() { reregister_ = true; }
  void forget_grant() {
    grant_.reset();
    bound_ = false;
  }
  void record_timeout(std::string text) {
    last_error_ = std::move(text);
    last_contact_ms_.reset();
  }

 private:
  CloudPush(rest::HttpsTransportPtr transport, CloudPushProviderPtr provider, std::string origin,
            std::string relay_account_id, core::Clock& clock)
      : origin_(std::move(origin)),
        relay_account_id_(std::move(relay_account_id)),
        transport_(std::move(transport)),
        provider_(std::move(provider)),
        clock_(clock) {}

  boost::asio::awaitable<Result<IngestDecision, std::string>> step_body(std::int64_t now_ms);
  Result<IngestDecision, std::string> session_gone(std::uint16_t status);
  boost::asio::awaitable<Result<core::json::Value, RelayCallError>> request(
      rest::HttpsRequest request, std::uint16_t expected);
  boost::asio::awaitable<Result<void, std::string>> delete_session();
  void forget_session();
  std::string session_url() const;

  std::string origin_;
  std::string relay_account_id_;
  std::optional<PushBootstrap> bootstrap_;
  std::optional<PushGrant> grant_;
  std::optional<RelayIngest> ingest_;
  std::optional<std::string> last_error_;
  std::optional<std::int64_t> last_contact_ms_;
  std::optional<std::int64_t> graph_reregister_at_ms_;
  std::uint32_t session_expiries_ = 0;
  bool bound_ = false;
  bool reregister_ = false;
  rest::HttpsTransportPtr transport_;
  CloudPushProviderPtr provider_;
  core::Clock& clock_;
};

}  // namespace orlin::push
