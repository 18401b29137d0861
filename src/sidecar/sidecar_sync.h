#pragma once
// What the provider sidecars of a standalone Gmail or Microsoft 365 account share: the
// bundle each is given (`SidecarAccess`), where their transports come from (`SidecarNet`),
// how they learn the scopes the user granted (`GrantedScopes`), how a failed cycle is
// described (`CycleError`), the pacing of their loop (`backoff`, `idle`) and their status
// events. A sidecar rides on the account's own grant: a scope the user did not grant is
// reported as "not_connected" before anything reaches the network.
//
// The loop's waits are slices of `heartbeat`, after each of which the last status is sent
// again, so a host that starts listening late still learns the state.
//
// Values are shared read-only between the two tasks of one account.
//
// The calendar sidecar keeps the account's provider calendar under a calendar account of
// the store with the mail account's id: read-only, its configuration marking it as the
// sidecar's, put back to that form in every cycle.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/account_trust.h"
#include "calendar/model.h"
#include "calendar/transport.h"
#include "auth/oauth_tokens.h"
#include "auth/token_source.h"
#include "core/protocol/calendar.h"
#include "core/protocol/events.h"
#include "core/provider/error.h"
#include "core/runtime.h"
#include "rest/gmail_http.h"
#include "rest/graph_http.h"
#include "store/store.h"
#include "writer/store_writer.h"

namespace orlin::sidecar {

using EmitEvent = std::function<void(core::EngineEvent)>;

struct SidecarTiming {
  core::Clock::Duration interval = std::chrono::seconds(300);
  core::Clock::Duration heartbeat = std::chrono::seconds(60);
  core::Clock::Duration backoff_base = std::chrono::seconds(1);
  core::Clock::Duration backoff_max = std::chrono::seconds(300);
};

class GrantedScopes {
 public:
  virtual ~GrantedScopes() = default;
  // The scopes the account's stored grant holds, or why they cannot be read.
  virtual boost::asio::awaitable<Result<std::vector<std::string>, std::string>> granted() = 0;
};

// The scopes of the account's record in the daemon's token store.
class StoredTokenScopes final : public GrantedScopes {
 public:
  StoredTokenScopes(std::string account_id, auth::TokenStorePtr store)
      : account_id_(std::move(account_id)), store_(std::move(store)) {}
  boost::asio::awaitable<Result<std::vector<std::string>, std::string>> granted() override;

 private:
  std::string account_id_;
  auth::TokenStorePtr store_;
};

class SidecarNet {
 public:
  virtual ~SidecarNet() = default;
  virtual calendar::CalDavHttpPtr calendar_http() = 0;
  virtual rest::gmail::HttpTransportPtr gmail_transport(auth::AccessTokenSourcePtr tokens) = 0;
  virtual rest::graph::HttpTransportPtr graph_transport(auth::AccessTokenSourcePtr tokens) = 0;
};

// New TLS transports with the account's trust under the account's token source; nothing is
// cached between calls.
class TlsSidecarNet final : public SidecarNet {
 public:
  explicit TlsSidecarNet(auth::AccountTrustPtr trust) : trust_(std::move(trust)) {}
  calendar::CalDavHttpPtr calendar_http() override;
  rest::gmail::HttpTransportPtr gmail_transport(auth::AccessTokenSourcePtr tokens) override;
  rest::graph::HttpTransportPtr graph_transport(auth::AccessTokenSourcePtr tokens) override;

 private:
  auth::AccountTrustPtr trust_;
};

struct SidecarAccess {
  std::string account_id;
  std::string email;
  std::optional<std::string> display_name;
  SidecarTiming timing;
  auth::AccessTokenSourcePtr tokens;
  std::shared_ptr<GrantedScopes> scopes;
  std::shared_ptr<SidecarNet> net;
  core::OAuthProvider provider = core::OAuthProvider::Google;
};

struct CycleError {
  std::string message;
  std::string error_class;
  bool invalidate_token = false;

  static CycleError from_cal(const calendar::CalError& e);
  static CycleError from_provider(const core::ProviderError& e);
  static CycleError store(const store::StoreError& e);
  static CycleError scopes(std::string text);
  static CycleError token(const auth::AuthError& e);
  static CycleError poisoned();
  bool operator==(const CycleError&) const = default;
};

inline constexpr std::string_view kStoreMutexPoisonedText = "store mutex poisoned";

// One cycle's end.
namespace cycle_outcome {
struct Synced {
  std::vector<std::string> changed_accounts;  // whose contacts the store marked changed
};
struct ScopeNotGranted {};
}  // namespace cycle_outcome
using CycleOutcome = std::variant<cycle_outcome::Synced, cycle_outcome::ScopeNotGranted, CycleError>;

// "sidecar:<id>:calendar" and "sidecar:<id>:contacts".
std::pair<std::string, std::string> sidecar_keys(std::string_view account_id);

// base × 2^min(failures − 1, 16), at most backoff_max, at least 1 ms; no jitter.
core::Clock::Duration backoff(const SidecarTiming& timing, std::uint32_t failures);

// One `calendar_sync_status` of the provider-managed calendar account.
void emit_calendar_badge(const EmitEvent& emit, const std::string& calendar_account_id,
                         core::CalendarSyncState state, std::optional<std::int64_t> last_ok_ms,
                         std::optional<std::string> error_class,
                         std::optional<std::int64_t> next_retry_ms);

void emit_capability(const EmitEvent& emit, const std::string& account_id,
                     core::ProviderCapability capability, core::CapabilityState state,
                     std::optional<std::int64_t> last_ok_ms,
                     std::optional<std::string> error_class);

// Waits `total` in slices of `heartbeat`, sending the status again after every slice but
// the last.
boost::asio::awaitable<void> idle(core::Clock& clock, const SidecarAccess& access,
                                  const EmitEvent& emit, core::Clock::Duration total,
                                  core::ProviderCapability capability,
                                  core::CapabilityState state,
                                  std::optional<std::int64_t> last_ok_ms,
                                  std::optional<std::string> error_class);

// "google" or "m365" in any letter case, nothing else: calendars the daemon only reads.
bool is_read_only_provider_calendar(std::string_view provider);

// The calendar account the calendar sidecar keeps for `access`: the calendar's own id
// (`store::provider_calendar_id` of the mail account's), "google" or "m365", writes off,
// and the sidecar's own configuration. Status events still name the mail account's id.
store::CalendarAccountRecord provider_calendar_account(const SidecarAccess& access,
                                                       std::int64_t now_ms);
// `{"mail_account_id":<id>,"managed_by":"provider_sidecar"}`, compact.
std::string provider_calendar_config(std::string_view account_id);

// Writes `wanted` unless the stored row already has its provider, writes off and the same
// configuration byte for byte (then the row is left as it is, its creation time too).
// Under the store lock the caller holds.
Result<void, CycleError> ensure_calendar_account(store::MailStore& store,
                                                 const store::CalendarAccountRecord& wanted);
// The same as one store job of `writer`; a poisoned store lock is `CycleError::poisoned`.
boost::asio::awaitable<Result<void, CycleError>> ensure_calendar_account(
    const SidecarAccess& access, const writer::StoreWriter& writer, core::Clock& clock);

// Starts the account's two sidecars on `ex`: first the calendar one under its key, then the
// contacts one under its key.
std::vector<std::pair<std::string, core::JoinHandle<void>>> spawn_sidecars(
    const boost::asio::any_io_executor& ex, SidecarAccess access, const writer::StoreWriter& writer,
    const EmitEvent& emit, core::Clock& clock);

}  // namespace orlin::sidecar
