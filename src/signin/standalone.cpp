/*
 * Validates a sign-in command synchronously and, when it passes, spawns one coroutine that emits
 * the authorization URL, waits for consent, stores the tokens and passes the account on. A failure
 * in either half is emitted as a task result, while a sign-in whose hand-over succeeds emits none
 * here, because the receiver gets the request id along with the configuration. The registry claim
 * links the two halves: it is taken before the spawn, moves into the coroutine and frees the
 * account when that ends. Tokens are stored before the hand-over, so the receiver can rely on them
 * being there.
 */
#include "signin/standalone.h"

#include "core/text.h"

namespace orlin::signin {

namespace asio = boost::asio;
namespace ev = core::engine_event;
using auth::AuthError;
using auth::OAuthTokens;

namespace {

// One text for an absent and a blank login, so the host sees the same refusal for both.
constexpr std::string_view kLoginRefusal =
    "standalone OAuth needs the account's login to verify who signs in (fail-closed)";

ev::TaskResult failed(std::uint64_t request_id, std::string text) {
  return ev::TaskResult{request_id, false, std::move(text)};
}

// Owns its data by value because the coroutine outlives the call that started it and the services
// reference passed there. The clock is a plain pointer, so it must outlive every task.
struct SignInTask {
  AuthorizeRequest request;
  std::string account_id;
  core::AccountConfig config;
  std::uint64_t request_id = 0;
  auth::TokenEndpointClientPtr token_client;
  core::Clock* clock = nullptr;
  auth::TokenStorePtr store;
  std::function<void(core::EngineEvent)> emit;
  std::optional<HandOverSender> hand_over;
  OAuthEndpoints endpoints;
};

// Both parameters are taken by value so that they live in the coroutine's frame. A reference would
// dangle once begin_standalone_oauth returns.
asio::awaitable<void> run_sign_in(SignInTask task, SignInRegistry::Claim claim) {
  (void)claim;  // held until the task ends
  // The endpoints go in by reference, which holds across the wait because the task sits in this
  // frame.
  auto started = co_await begin_authorize_for(task.request, task.token_client, task.endpoints);
  if (!started) {
    task.emit(failed(task.request_id, "standalone OAuth begin failed: " + started.error().text()));
    co_return;
  }
  task.emit(ev::OAuthAuthorizeUrl{task.request_id, std::move(started->url)});
  // Two results are nested here: the outer one fails on the deadline, the inner one on an error of
  // the sign-in itself. persist_after_consent tells them apart.
  ConsentOutcome outcome =
      co_await core::with_timeout(*task.clock, kSignInDeadline, std::move(started->completion));
  if (auto persisted = co_await persist_after_consent(*task.store, task.account_id,
                                                      std::move(outcome));
      !persisted) {
    task.emit(failed(task.request_id, std::move(persisted.error())));
    co_return;
  }
  // Stays false both when there is no sender and when the send fails, so both cases give the same
  // answer. The stored tokens are kept either way.
  bool sent = false;
  if (task.hand_over) {
    sent = (co_await task.hand_over->send(
               FinalizedStandaloneOAuth{std::move(task.config), task.request_id}))
               .has_value();
  }
  if (!sent) {
    task.emit(failed(task.request_id,
                     "standalone OAuth completed but engine is shutting down (token stored)"));
  }
}

// What the failed write changed is taken back: the earlier record, or none.
asio::awaitable<void> take_back(auth::TokenStore& store, const std::string& account_id,
                                const std::optional<OAuthTokens>& earlier) {
  if (earlier) {
    co_await store.put(account_id, *earlier);
  } else {
    co_await store.remove(account_id);
  }
}

}  // namespace

// A moved-from claim has a null owner and releases nothing, so only the last holder frees the
// account. The null test must come before the lock: try_claim destroys its moved-from temporary
// while it still holds this non-recursive mutex.
SignInRegistry::Claim::~Claim() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->running_.erase(account_);
}

std::optional<SignInRegistry::Claim> SignInRegistry::try_claim(
    const std::shared_ptr<SignInRegistry>& registry, const std::string& account) {
  std::lock_guard lock(registry->mutex_);
  // The insert is test and reservation in one step under the lock, so of two simultaneous callers
  // only one gets the claim.
  if (!registry->running_.insert(account).second) return std::nullopt;
  return Claim(registry, account);
}

// A snapshot that may be outdated on return. To start a sign-in use try_claim, not this followed
// by an insert.
bool SignInRegistry::running(const std::string& account) {
  std::lock_guard lock(mutex_);
  return running_.contains(account);
}

Result<std::string, std::string> require_standalone_login(const std::optional<std::string>& login) {
  if (!login) return fail(std::string(kLoginRefusal));
  const auto t = core::trim_white_space(*login);
  if (t.empty()) return fail(std::string(kLoginRefusal));
  return std::string(t);
}

std::vector<std::string> standalone_default_scopes(core::OAuthProvider provider) {
  switch (provider) {
    case core::OAuthProvider::Google:
      return {"https://www.googleapis.com/auth/gmail.modify",
              "https://www.googleapis.com/auth/gmail.send"};
    case core::OAuthProvider::M365:
      // Microsoft issues a refresh token only when offline_access is among the scopes.
      return {"https://graph.microsoft.com/Mail.ReadWrite", "https://graph.microsoft.com/Mail.Send",
              "offline_access", "https://graph.microsoft.com/User.Read"};
  }
  return {};
}

// Checks run in a fixed order and the first failure is the only one reported. The claim comes
// last, so a command refused for its content never blocks the account.
void begin_standalone_oauth(const SignInServices& services, std::uint64_t request_id,
                            core::AccountConfig config) {
  // A missing descriptor and one of another mode both end as a null pointer, and so share one
  // refusal.
  const auto* standalone =
      config.oauth ? std::get_if<core::oauth_descriptor::Standalone>(&*config.oauth) : nullptr;
  if (!standalone) {
    services.emit(failed(request_id,
                         "begin_standalone_oauth requires oauth.mode=standalone (fail-closed)"));
    return;
  }
  if (core::trim_white_space(standalone->client_id).empty()) {
    services.emit(
        failed(request_id, "standalone OAuth not configured: empty client_id (fail-closed)"));
    return;
  }
  auto login = require_standalone_login(standalone->login_hint);
  if (!login) {
    services.emit(failed(request_id, std::move(login.error())));
    return;
  }
  auto trust = services.trust(config);
  if (!trust) {
    services.emit(failed(request_id, std::move(trust.error())));
    return;
  }
  if (!services.store) {
    services.emit(
        failed(request_id, "standalone OAuth unavailable: no engine token store (fail-closed)"));
    return;
  }
  const std::string account_id = config.account_id.text;
  auto claim = SignInRegistry::try_claim(services.running, account_id);
  if (!claim) {
    services.emit(failed(request_id, "standalone OAuth sign-in for account '" + account_id +
                                         "' is already running (fail-closed)"));
    return;
  }
  // The standalone pointer looks into config, so everything needed from it is copied out before
  // config moves into the task below. Only an absent scope list gets the defaults; an empty one is
  // passed on empty.
  AuthorizeRequest request{
      standalone->provider,
      standalone->client_id,
      standalone->client_secret
          ? std::optional<std::string>(standalone->client_secret->expose())
          : std::nullopt,
      standalone->tenant,
      standalone->scopes ? *standalone->scopes : standalone_default_scopes(standalone->provider),
      std::move(*login)};
  // A supplied maker takes precedence over the default client; both receive the trust obtained
  // above.
  auth::TokenEndpointClientPtr token_client =
      services.token_client ? services.token_client(*trust) : auth::oauth_token_client(*trust);
  SignInTask task{std::move(request), account_id,        std::move(config),
                  request_id,         std::move(token_client), services.clock,
                  services.store,     services.emit,     services.hand_over,
                  services.endpoints};
  // Untracked: the task ends on its own, or with the runtime.
  (void)core::spawn(services.executor, run_sign_in(std::move(task), std::move(*claim)));
}

asio::awaitable<Result<StartedAuthorization, AuthError>> begin_authorize_for(
    AuthorizeRequest request, auth::TokenEndpointClientPtr token_client,
    const OAuthEndpoints& endpoints) {
  // Only an absent tenant becomes "common"; an empty string is kept as it is.
  if (request.provider == core::OAuthProvider::M365) {
    // The host's client secret is for Google's desktop clients; Microsoft public clients
    // sign in with PKCE alone.
    MicrosoftOAuthConfig config{request.client_id, request.tenant.value_or("common"),
                                request.scopes,    std::nullopt,
                                std::move(token_client), endpoints};
    auto begun =
        co_await begin_authorize(MicrosoftOAuthClient::expect_login(std::move(config), request.login));
    if (!begun) co_return fail(std::move(begun.error()));
    co_return StartedAuthorization{std::move(begun->url), await_tokens(std::move(begun->pending))};
  }
  GoogleOAuthConfig config{request.client_id, request.scopes, request.client_secret,
                           std::move(token_client), endpoints};
  auto begun =
      co_await begin_authorize(GoogleOAuthClient::expect_login(std::move(config), request.login));
  if (!begun) co_return fail(std::move(begun.error()));
  co_return StartedAuthorization{std::move(begun->url), await_tokens(std::move(begun->pending))};
}

asio::awaitable<Result<void, AuthError>> persist_standalone_tokens(auth::TokenStore& store,
                                                                   const std::string& account_id,
                                                                   const OAuthTokens& tokens) {
  co_await store.put(account_id, tokens);
  // put returns nothing, so a lost write shows only in this read-back. A failed read, a missing
  // record and a different record all count as unverified.
  auto back = co_await store.get_durable(account_id);
  if (back && *back && **back == tokens) co_return Result<void, AuthError>();
  co_return fail(AuthError::io_error(auth::IoError{
      auth::IoErrorKind::Other, {},
      "token persist could not be verified for account '" + account_id + "'"}));
}

// Nothing is written until consent has succeeded, the stored record could be read and its subject
// fits the new tokens.
asio::awaitable<Result<void, std::string>> persist_after_consent(auth::TokenStore& store,
                                                                 const std::string& account_id,
                                                                 ConsentOutcome outcome) {
  if (!outcome) {
    co_return fail(
        std::string("standalone OAuth timed out waiting for browser consent (fail-closed)"));
  }
  if (!*outcome) {
    co_return fail("standalone OAuth exchange failed: " + outcome->error().text());
  }
  // Refers into outcome, which is a by-value parameter and so stays alive across the awaits below.
  const OAuthTokens& tokens = **outcome;
  // Read before the write because the record serves twice: for the subject check, and as the state
  // to return to if the write can't be verified.
  auto stored = co_await store.get_durable(account_id);
  if (!stored) {
    co_return fail("standalone OAuth stored identity read failed: " + stored.error().text() +
                   " (fail-closed)");
  }
  if (*stored) {
    if (auto same = auth::check_stored_subject(**stored, tokens); !same) {
      co_return fail(same.error().text());
    }
  }
  if (auto persisted = co_await persist_standalone_tokens(store, account_id, tokens); !persisted) {
    // The host is told of the persist error, whatever comes of the restore.
    co_await take_back(store, account_id, *stored);
    co_return fail("standalone OAuth token persist failed: " + persisted.error().text() +
                   " (fail-closed)");
  }
  co_return Result<void, std::string>();
}

}  // namespace orlin::signin
