#include "sidecar/sidecar_sync.h"

#include <limits>

#include "rest/gmail_tls_transport.h"
#include "rest/graph_tls_transport.h"

namespace orlin::sidecar {

namespace asio = boost::asio;
namespace ev = core::engine_event;
using core::ProviderError;

asio::awaitable<Result<std::vector<std::string>, std::string>> StoredTokenScopes::granted() {
  auto record = co_await store_->get(account_id_);
  if (!record) co_return fail(record.error().text());
  if (!*record) co_return fail(std::string("no stored OAuth token for this account"));
  co_return (*record)->scopes;
}

rest::gmail::HttpTransportPtr TlsSidecarNet::gmail_transport(auth::AccessTokenSourcePtr tokens) {
  auto inner = std::make_shared<rest::gmail::TlsHttpTransport>();
  inner->with_trust(trust_);
  return std::make_shared<rest::gmail::TokenSourcedTransport>(std::move(tokens), std::move(inner));
}

rest::graph::HttpTransportPtr TlsSidecarNet::graph_transport(auth::AccessTokenSourcePtr tokens) {
  auto inner = std::make_shared<rest::graph::TlsHttpTransport>();
  inner->with_trust(trust_);
  return std::make_shared<rest::graph::TokenSourcedTransport>(std::move(tokens), std::move(inner));
}

CycleError CycleError::from_provider(const ProviderError& e) {
  std::string cls;
  switch (e.kind()) {
    case ProviderError::Kind::Auth:
      cls = "auth";
      break;
    case ProviderError::Kind::Network:
      cls = "network";
      break;
    case ProviderError::Kind::Remote:
      cls = "remote";
      break;
    case ProviderError::Kind::CursorInvalid:
      cls = "cursor_expired";
      break;
    case ProviderError::Kind::NotFound:
      cls = "not_found";
      break;
    case ProviderError::Kind::Unsupported:
      cls = "unsupported";
      break;
    case ProviderError::Kind::Store:
      cls = "store";
      break;
    case ProviderError::Kind::PreTransport:
    case ProviderError::Kind::Certificate:
      cls = "other";
      break;
  }
  return {e.text(), std::move(cls), e.kind() == ProviderError::Kind::Auth};
}

CycleError CycleError::store(const store::StoreError& e) {
  return {"local store: " + e.display(), "store", false};
}

CycleError CycleError::scopes(std::string text) {
  return {"could not read the account's granted scopes: " + text, "auth", false};
}

CycleError CycleError::token(const auth::AuthError& e) {
  return {"no usable access token: " + e.text(), "auth", false};
}

CycleError CycleError::poisoned() { return {std::string(kStoreMutexPoisonedText), "store", false}; }

std::pair<std::string, std::string> sidecar_keys(std::string_view account_id) {
  const std::string id(account_id);
  return {"sidecar:" + id + ":calendar", "sidecar:" + id + ":contacts"};
}

core::Clock::Duration backoff(const SidecarTiming& timing, std::uint32_t failures) {
  using D = core::Clock::Duration;
  const std::uint32_t n = failures == 0 ? 0 : failures - 1;
  const unsigned shift = std::min<std::uint32_t>(n, 16);
  const auto base = timing.backoff_base.count();
  const auto factor = static_cast<D::rep>(1) << shift;
  D d = base > std::numeric_limits<D::rep>::max() / factor ? D::max() : D(base * factor);
  d = std::min(d, timing.backoff_max);
  return std::max<D>(d, std::chrono::milliseconds(1));
}

void emit_capability(const EmitEvent& emit, const std::string& account_id,
                     core::ProviderCapability capability, core::CapabilityState state,
                     std::optional<std::int64_t> last_ok_ms,
                     std::optional<std::string> error_class) {
  emit(ev::ProviderCapabilityStatus{core::AccountId{account_id}, capability, state, last_ok_ms,
                                    std::move(error_class)});
}

asio::awaitable<void> idle(core::Clock& clock, const SidecarAccess& access, const EmitEvent& emit,
                           core::Clock::Duration total, core::ProviderCapability capability,
                           core::CapabilityState state, std::optional<std::int64_t> last_ok_ms,
                           std::optional<std::string> error_class) {
  const core::Clock::Duration slice =
      std::max<core::Clock::Duration>(access.timing.heartbeat, std::chrono::milliseconds(1));
  core::Clock::Duration remaining = total;
  while (remaining > core::Clock::Duration::zero()) {
    const auto step = std::min(slice, remaining);
    co_await clock.sleep_for(step);
    remaining -= step;
    if (remaining > core::Clock::Duration::zero()) {
      emit_capability(emit, access.account_id, capability, state, last_ok_ms, error_class);
    }
  }
}

}  // namespace orlin::sidecar
