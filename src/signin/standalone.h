#pragma once
// Standalone OAuth sign-in: a Gmail or Microsoft 365 account whose tokens the daemon gets
// itself, without the host's broker.
//
// `begin_standalone_oauth` validates the command synchronously and starts one untracked
// sign-in task. The task tells the host the authorization URL (`oauth_authorize_url`),
// waits at most 300 s for the redirect, the code exchange and the identity check, stores
// the tokens and reads them back, then hands the account's configuration to the read loop,
// which adds the account as `add_account` with the same request id. Every refusal and
// failure is one `task_result` with `ok` false.
//
// One sign-in per account at a time: a second one for an account whose sign-in is running
// is refused (two could otherwise both write tokens and add the account twice). Tokens a
// sign-in wrote and could not verify are taken back: the record stored before it is put
// back, or the account's record removed when there was none.
//
// Thread-safe: the registry of running sign-ins is locked; everything else is owned by one
// task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/account_trust.h"
#include "auth/oauth_tokens.h"
#include "auth/token_client.h"
#include "core/protocol/account.h"
#include "core/protocol/events.h"
#include "core/runtime.h"
#include "signin/oauth_clients.h"

namespace orlin::signin {

inline constexpr auto kSignInDeadline = std::chrono::seconds(300);
inline constexpr std::size_t kHandOverCapacity = 8;

// A finished sign-in on its way to the read loop; the tokens are already stored.
struct FinalizedStandaloneOAuth {
  core::AccountConfig config;
  std::uint64_t request_id = 0;
};
using HandOverSender = core::Sender<FinalizedStandaloneOAuth>;

// Accounts whose sign-in is running.
class SignInRegistry {
 public:
  // Held by a running sign-in; releases its account when it goes.
  class Claim {
   public:
    Claim(std::shared_ptr<SignInRegistry> owner, std::string account)
        : owner_(std::move(owner)), account_(std::move(account)) {}
    Claim(Claim&&) noexcept = default;
    Claim(const Claim&) = delete;
    ~Claim();

   private:
    std::shared_ptr<SignInRegistry> owner_;
    std::string account_;
  };

  // None when a sign-in of the account is already running.
  static std::optional<Claim> try_claim(const std::shared_ptr<SignInRegistry>& registry,
                                        const std::string& account);
  bool running(const std::string& account);

 private:
  std::mutex mutex_;
  std::set<std::string> running_;
};

using TokenClientMaker = std::function<auth::TokenEndpointClientPtr(auth::AccountTrustPtr)>;
using TrustCheck =
    std::function<Result<auth::AccountTrustPtr, std::string>(const core::AccountConfig&)>;

// What the sign-in needs from the daemon.
struct SignInServices {
  boost::asio::any_io_executor executor;
  core::Clock* clock = nullptr;
  auth::TokenStorePtr store;  // none: sign-in is refused
  std::function<void(core::EngineEvent)> emit;
  std::optional<HandOverSender> hand_over;  // none: the read loop has ended
  std::shared_ptr<SignInRegistry> running;
  TrustCheck trust;
  OAuthEndpoints endpoints;
  TokenClientMaker token_client;  // empty: the daemon's 60 s client with the account's trust
};

// The trimmed login, or the refusal text when it is absent or blank.
Result<std::string, std::string> require_standalone_login(const std::optional<std::string>& login);

// Full published scope identifiers; `offline_access` bare.
std::vector<std::string> standalone_default_scopes(core::OAuthProvider provider);

// Checks the command and starts the sign-in task; never waits.
void begin_standalone_oauth(const SignInServices& services, std::uint64_t request_id,
                            core::AccountConfig config);

// The first step of the task: the URL to open, and the completion that yields the tokens.
struct StartedAuthorization {
  std::string url;
  boost::asio::awaitable<Result<auth::OAuthTokens, auth::AuthError>> completion;
};
struct AuthorizeRequest {
  core::OAuthProvider provider = core::OAuthProvider::Google;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> tenant;
  std::vector<std::string> scopes;
  std::string login;
};
boost::asio::awaitable<Result<StartedAuthorization, auth::AuthError>> begin_authorize_for(
    AuthorizeRequest request, auth::TokenEndpointClientPtr token_client,
    const OAuthEndpoints& endpoints);

// Writes the tokens and reads them back; done only when the read-back equals them.
boost::asio::awaitable<Result<void, auth::AuthError>> persist_standalone_tokens(
    auth::TokenStore& store, const std::string& account_id, const auth::OAuthTokens& tokens);

using ConsentOutcome = Result<Result<auth::OAuthTokens, auth::AuthError>, core::TimedOut>;
// Stored identity check, write and read-back; the failure text of `task_result` otherwise.
boost::asio::awaitable<Result<void, std::string>> persist_after_consent(
    auth::TokenStore& store, const std::string& account_id, ConsentOutcome outcome);

}  // namespace orlin::signin
