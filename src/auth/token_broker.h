#pragma once
// Host-brokered access tokens: for a platform-brokered account the host owns the tokens,
// and `HostTokenFetcher::fetch_token` asks it with a "token_request" event carrying a fresh
// request identifier, then waits at most 15 s for the host's "provide_token" command with
// the same account and identifier. `TokenBrokerRegistry` pairs the two sides: command
// routing hands each answer to `resolve`, which delivers it to the fetch waiting under
// (account, request id); answers nobody waits for are dropped silently.
//
// Fail-closed: anything but a usable token is an AuthError (NotAuthenticated) for the
// caller. Request identifiers come from one counter per registry, starting at 0.
// Thread-safe: the pending map is locked only around one insertion or removal, never
// across a wait or an emit.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "auth/auth_error.h"
#include "auth/oauth_tokens.h"
#include "core/protocol/events.h"
#include "core/runtime.h"

namespace orlin::auth {

// How the credentials layer reports to the host: the daemon's event sink.
using EmitEvent = std::function<void(core::EngineEvent)>;

inline constexpr auto kBrokerWait = std::chrono::seconds(15);
inline constexpr auto kBrokeredLifetime = std::chrono::seconds(3000);

struct BrokeredToken {
  std::string access_token;  // never empty
  SysNanos expires_at{};
  bool operator==(const BrokeredToken&) const = default;
};

// The host's answer to one token request.
struct ProvideOutcome {
  enum class Kind : std::uint8_t { Token, Refused };
  Kind kind = Kind::Refused;
  std::string text;  // the token (as sent) or the reason
  bool operator==(const ProvideOutcome&) const = default;
};

// A blank or absent token is refused with the error text (or "empty_token" / "no_token");
// a usable token is kept untrimmed and the error text ignored.
ProvideOutcome provide_outcome(const std::optional<std::string>& token,
                               const std::optional<std::string>& error);

class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  virtual boost::asio::awaitable<Result<BrokeredToken, AuthError>> fetch_token() = 0;
};
using TokenFetcherPtr = std::shared_ptr<TokenFetcher>;

class TokenBrokerRegistry;

class HostTokenFetcher final : public TokenFetcher {
 public:
  HostTokenFetcher(std::string account_id, std::shared_ptr<TokenBrokerRegistry> registry,
                   EmitEvent emit)
      : account_id_(std::move(account_id)),
        registry_(std::move(registry)),
        emit_(std::move(emit)) {}

  boost::asio::awaitable<Result<BrokeredToken, AuthError>> fetch_token() override;

  const std::string& account_id() const { return account_id_; }

 private:
  std::string account_id_;
  std::shared_ptr<TokenBrokerRegistry> registry_;
  EmitEvent emit_;
};

class TokenBrokerRegistry : public std::enable_shared_from_this<TokenBrokerRegistry> {
 public:
  // `clock` measures the wait and dates the tokens; it must outlive the registry.
  static std::shared_ptr<TokenBrokerRegistry> make(core::Clock& clock = core::real_clock(),
                                                   core::Clock::Duration wait = kBrokerWait);

  std::shared_ptr<HostTokenFetcher> fetcher(std::string account_id, EmitEvent emit);

  // Delivers the host's answer; true when a fetch was waiting under the key and got it.
  bool resolve(const std::string& account_id, std::uint64_t request_id, ProvideOutcome outcome);

  // For the fetcher.
  std::uint64_t next_request_id() { return next_request_id_.fetch_add(1); }
  core::Receiver<ProvideOutcome> register_slot(const boost::asio::any_io_executor& ex,
                                               const std::string& account_id,
                                               std::uint64_t request_id);
  void discard(const std::string& account_id, std::uint64_t request_id);
  core::Clock& clock() const { return clock_; }
  core::Clock::Duration wait() const { return wait_; }

  TokenBrokerRegistry(core::Clock& clock, core::Clock::Duration wait)
      : clock_(clock), wait_(wait) {}

 private:
  core::Clock& clock_;
  core::Clock::Duration wait_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint64_t>, core::Sender<ProvideOutcome>> pending_;
  std::atomic<std::uint64_t> next_request_id_{0};
};

// "15s", "1.5s", "250ms": the compact form durations take in these texts.
std::string compact_duration(core::Clock::Duration d);

}  // namespace orlin::auth
