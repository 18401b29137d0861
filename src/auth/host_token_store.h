#pragma once
// The host-held token vault: the default `TokenStore`, whose records live in the host
// application's encrypted vault, never on the daemon's disk.
//  * reads: a "request_stored_oauth_tokens" event with a fresh request identifier, then at
//    most 10 s for the host's "provide_stored_oauth_tokens" with the same account and
//    identifier (command routing hands it to `OAuthTokenStoreRegistry::resolve`);
//  * puts: the cache first, then a "persist_oauth_tokens" event (the host stores it);
//  * remove: the cache only (the host owns the vault).
// Records seen are cached in memory; `get` serves the cache, `get_durable` always asks.
// Read failures are AuthError::Keychain: "host token vault read failed" (the host reported
// an error), "host token vault response lost", "host token vault read timed out".
// Thread-safe: the pending map and the cache are locked only for one change, never while
// waiting for the host or emitting.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "auth/oauth_tokens.h"
#include "auth/token_broker.h"

namespace orlin::auth {

inline constexpr auto kVaultReadWait = std::chrono::seconds(10);

using VaultReadResult = Result<std::optional<OAuthTokens>, AuthError>;

class HostTokenStore;

class OAuthTokenStoreRegistry : public std::enable_shared_from_this<OAuthTokenStoreRegistry> {
 public:
  static std::shared_ptr<OAuthTokenStoreRegistry> make(
      core::Clock& clock = core::real_clock(), core::Clock::Duration read_wait = kVaultReadWait);

  // The daemon's one store over the vault (made once, when the event sink is attached).
  std::shared_ptr<HostTokenStore> store(EmitEvent emit);

  core::Receiver<VaultReadResult> register_slot(const boost::asio::any_io_executor& ex,
                                                const std::string& account_id,
                                                std::uint64_t request_id);
  void discard(const std::string& account_id, std::uint64_t request_id);
  // The host's answer; true when a read was waiting under the key and received it.
  bool resolve(const std::string& account_id, std::uint64_t request_id,
               const std::optional<core::OAuthTokensWire>& tokens, bool read_error);

  std::uint64_t next_request_id() { return next_request_id_.fetch_add(1); }
  core::Clock& clock() const { return clock_; }
  core::Clock::Duration read_wait() const { return read_wait_; }

  OAuthTokenStoreRegistry(core::Clock& clock, core::Clock::Duration read_wait)
      : clock_(clock), read_wait_(read_wait) {}

 private:
  core::Clock& clock_;
  core::Clock::Duration read_wait_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint64_t>, core::Sender<VaultReadResult>> pending_;
  std::atomic<std::uint64_t> next_request_id_{0};
};

class HostTokenStore final : public TokenStore {
 public:
  HostTokenStore(std::shared_ptr<OAuthTokenStoreRegistry> registry, EmitEvent emit)
      : registry_(std::move(registry)), emit_(std::move(emit)) {}

  boost::asio::awaitable<VaultReadResult> load_durable(std::string account);

  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get(
      std::string account) override;
  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get_durable(
      std::string account) override;
  boost::asio::awaitable<void> put(std::string account, OAuthTokens tokens) override;
  boost::asio::awaitable<void> remove(std::string account) override;

 private:
  std::shared_ptr<OAuthTokenStoreRegistry> registry_;
  EmitEvent emit_;
  std::shared_mutex cache_mutex_;
  std::map<std::string, OAuthTokens> cache_;
};

}  // namespace orlin::auth
