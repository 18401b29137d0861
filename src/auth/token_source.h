#pragma once
// Where a REST transport's bearer token comes from.
//  * `TokenSource` (standalone accounts): the record in the daemon's `TokenStore`, served
//    while it has more than 60 s to live, otherwise renewed at the provider's token
//    endpoint with the stored refresh token and written back. A refresh runs once at a
//    time per account (`RefreshLocks`, shared by every source of the daemon): callers
//    that find the token due wait for the refresh in flight and then take its result, so
//    a rotating refresh token is never superseded by a concurrent, older one.
//  * `BrokeredTokenSource` (platform-brokered accounts): asks the host through a
//    `TokenFetcher` and caches the answer while it has more than 60 s to live; its callers
//    are served one at a time.
// `invalidate_access_token` (after an HTTP 401) makes the next call fetch or refresh: the
// store's record gets an empty access token; the brokered cache is cleared, so the retry
// asks the host for a fresh token instead of resending the refused one.
// Fail-closed: no usable token is an AuthError, never an old or guessed token.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/oauth_tokens.h"
#include "auth/token_broker.h"
#include "auth/token_client.h"
#include "core/runtime.h"

namespace orlin::auth {

inline constexpr auto kRefreshMargin = std::chrono::seconds(60);

class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  virtual boost::asio::awaitable<Result<std::string, AuthError>> current_access_token() = 0;
  virtual boost::asio::awaitable<void> invalidate_access_token() { co_return; }
};
using AccessTokenSourcePtr = std::shared_ptr<AccessTokenSource>;

// A mutex for coroutines: lock() waits without blocking a thread. The first lock binds it
// to that caller's executor, whose context must outlive the mutex.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Held until the returned guard goes (also when the holder is cancelled).
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };
  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();
  struct Impl;
  std::mutex init_mutex_;
  std::shared_ptr<Impl> impl_;
};

// One refresh lock per account, shared by all sources of the daemon.
class RefreshLocks {
 public:
  std::shared_ptr<AsyncMutex> for_account(const std::string& account);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;
};

struct RefreshConfig {
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;
  bool operator==(const RefreshConfig&) const = default;
};

class TokenSource final : public AccessTokenSource {
 public:
  TokenSource(std::string account_id, RefreshConfig config, TokenStorePtr store,
              TokenEndpointClientPtr client, std::shared_ptr<RefreshLocks> locks,
              core::Clock& clock = core::real_clock())
      : account_id_(std::move(account_id)),
        config_(std::move(config)),
        store_(std::move(store)),
        client_(std::move(client)),
        locks_(locks ? std::move(locks) : std::make_shared<RefreshLocks>()),
        clock_(clock) {}

  boost::asio::awaitable<Result<std::string, AuthError>> current_access_token() override;
  boost::asio::awaitable<void> invalidate_access_token() override;

 private:
  bool fresh(const OAuthTokens& t) const;
  boost::asio::awaitable<Result<std::string, AuthError>> do_refresh(OAuthTokens stored);

  std::string account_id_;
  RefreshConfig config_;
  TokenStorePtr store_;
  TokenEndpointClientPtr client_;
  std::shared_ptr<RefreshLocks> locks_;
  core::Clock& clock_;
};

class BrokeredTokenSource final : public AccessTokenSource {
 public:
  explicit BrokeredTokenSource(TokenFetcherPtr fetcher, core::Clock& clock = core::real_clock())
      : fetcher_(std::move(fetcher)), clock_(clock) {}

  boost::asio::awaitable<Result<std::string, AuthError>> current_access_token() override;
  boost::asio::awaitable<void> invalidate_access_token() override;

 private:
  TokenFetcherPtr fetcher_;
  core::Clock& clock_;
  AsyncMutex mutex_;
  std::optional<BrokeredToken> cached_;  // guarded by mutex_
};

// The token endpoint of a standalone account's provider: Google's fixed endpoint, or the
// Microsoft identity platform's "/{tenant}/oauth2/v2.0/token" ("common" without a tenant).
std::string standalone_token_endpoint(core::OAuthProvider provider,
                                      const std::optional<std::string>& tenant);

// The source of a standalone account: the descriptor's client registration, the daemon's
// token store and refresh locks, and a token client with the account's trust and 60 s.
std::shared_ptr<TokenSource> make_standalone_token_source(
    std::string account_id, const core::oauth_descriptor::Standalone& descriptor,
    TokenStorePtr store, AccountTrustPtr trust, std::shared_ptr<RefreshLocks> locks);

}  // namespace orlin::auth
