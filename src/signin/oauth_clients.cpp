/*
 * Runs the authorization-code sign-in for Google and Microsoft, from the browser URL to the
 * returned tokens. The shared templates begin and wait_and_complete carry both providers, and
 * overloads of authorization_url and complete_redirect, chosen by the client type, supply what
 * differs. State, verifier and redirect URI are fixed in begin, travel in PendingAuth and are used
 * again after the redirect, so both halves work with the same values. The first step that fails
 * ends the flow with its error. With an expected login, tokens are returned only once the identity
 * checks pass; without one, those checks are skipped.
 */
#include "signin/oauth_clients.h"

#include "auth/url.h"
#include "core/text.h"

namespace orlin::signin {

namespace asio = boost::asio;
using auth::AuthError;
using auth::OAuthTokens;

namespace {

std::optional<std::string> trimmed_login(std::string_view login) {
  const auto t = core::trim_white_space(login);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The parameters both providers start with, in the order they are sent.
std::vector<std::pair<std::string_view, std::string_view>> common_params(
    std::string_view client_id, std::string_view redirect_uri, std::string_view scope,
    std::string_view state, std::string_view challenge) {
  // The pairs hold views, not copies, so whatever the arguments point at has to stay alive until
  // auth::build_url has read the list.
  return {{"client_id", client_id},       {"redirect_uri", redirect_uri},
          {"response_type", "code"},      {"scope", scope},
          {"state", state},               {"code_challenge", challenge},
          {"code_challenge_method", "S256"}};
}

std::map<std::string, std::string> code_form(std::string_view client_id, std::string code,
                                             std::string redirect_uri, std::string verifier,
                                             const std::optional<std::string>& secret) {
  std::map<std::string, std::string> form{{"grant_type", "authorization_code"},
                                          {"code", std::move(code)},
                                          {"redirect_uri", std::move(redirect_uri)},
                                          {"client_id", std::string(client_id)},
                                          {"code_verifier", std::move(verifier)}};
  // A client without a secret sends no client_secret field at all, rather than an empty one.
  if (secret) form.emplace("client_secret", *secret);
  return form;
}

// Byte-for-byte, without stopping at the first difference.
bool same_state(std::string_view got, std::string_view expected) {
  // Unequal lengths fail here, which also keeps expected[i] in range below.
  if (got.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // XOR leaves a bit set wherever the bytes differ, and OR keeps it for the rest of the loop:
    // "ab" against "ac" gives 0x62 ^ 0x63 = 1 at the second byte, so diff ends as 1 and the result
    // is false.
    diff |= static_cast<unsigned char>(got[i] ^ expected[i]);
  }
  return diff == 0;
}

// An absent state counts as a mismatch; testing the optional first is also what permits the
// dereference.
bool state_ok(const auth::Redirect& redirect, std::string_view expected) {
  return redirect.state && same_state(*redirect.state, expected);
}

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

template <class Client>
asio::awaitable<Result<Authorization<Client>, AuthError>> begin(Client client) {
  const auth::PkceChallenge pkce = auth::PkceChallenge::generate();
  std::string state = auth::random_state();
  // Binding comes before the URL is built because the redirect URI, with its port, is read from
  // the listener.
  auto listener = co_await auth::bind_loopback();
  if (!listener) co_return fail(std::move(listener.error()));
  std::string redirect_uri = listener->redirect_uri;
  // The URL has to be built before the return below moves client, redirect_uri and state into the
  // PendingAuth.
  std::string url = authorization_url(client, redirect_uri, state, pkce.challenge);
  co_return Authorization<Client>{
      PendingAuth<Client>{std::move(client), std::move(*listener), std::move(redirect_uri),
                          pkce.verifier, std::move(state)},
      std::move(url)};
}

template <class Client>
asio::awaitable<Result<OAuthTokens, AuthError>> wait_and_complete(PendingAuth<Client> pending) {
  auto redirect = co_await auth::await_redirect(std::move(pending.listener), pending.state);
  if (!redirect) co_return fail(std::move(redirect.error()));
  // The client and the state are passed by reference and view, so they stay in pending, which this
  // coroutine's frame owns until the inner call finishes. Only the redirect URI and the verifier,
  // taken by value, are moved out.
  co_return co_await complete_redirect(pending.client, *redirect, std::move(pending.redirect_uri),
                                       std::move(pending.verifier), pending.state);
}

}  // namespace

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

GoogleOAuthClient GoogleOAuthClient::expect_login(GoogleOAuthConfig config,
                                                  std::string_view login) {
  return GoogleOAuthClient{std::move(config), trimmed_login(login)};
}

MicrosoftOAuthClient MicrosoftOAuthClient::expect_login(MicrosoftOAuthConfig config,
                                                        std::string_view login) {
  return MicrosoftOAuthClient{std::move(config), trimmed_login(login)};
}

std::string MicrosoftOAuthConfig::auth_endpoint() const {
  return "https://" + endpoints.microsoft_login_host + "/" + tenant + "/oauth2/v2.0/authorize";
}

std::string MicrosoftOAuthConfig::token_endpoint() const {
  return "https://" + endpoints.microsoft_login_host + "/" + tenant + "/oauth2/v2.0/token";
}

std::string authorization_url(const GoogleOAuthClient& client, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge) {
  // This is a named local because params keeps a view of it; passing the join_scopes result
  // straight to common_params would leave that view dangling by the time build_url runs.
  const std::string scope = join_scopes(client.config.scopes);
  auto params = common_params(client.config.client_id, redirect_uri, scope, state, challenge);
  // Google issues a refresh token only for offline access, and may leave it out on a repeated
  // authorization unless consent is prompted for again.
  params.emplace_back("access_type", "offline");
  params.emplace_back("prompt", "consent");
  if (client.expected_login) params.emplace_back("login_hint", *client.expected_login);
  return auth::build_url(client.config.endpoints.google_authorize, params);
}

std::string authorization_url(const MicrosoftOAuthClient& client, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge) {
  const std::string scope = join_scopes(client.config.scopes);
  auto params = common_params(client.config.client_id, redirect_uri, scope, state, challenge);
  // In query mode the code and state arrive in the request line, where the loopback listener can
  // read them; a URL fragment would never leave the browser.
  params.emplace_back("response_mode", "query");
  if (client.expected_login) params.emplace_back("login_hint", *client.expected_login);
  return auth::build_url(client.config.auth_endpoint(), params);
}

// Not a coroutine itself: the client is moved into begin, whose frame then owns it, so the
// returned awaitable does not depend on this function's parameter.
asio::awaitable<Result<Authorization<GoogleOAuthClient>, AuthError>> begin_authorize(
    GoogleOAuthClient client) {
  return begin(std::move(client));
}

asio::awaitable<Result<Authorization<MicrosoftOAuthClient>, AuthError>> begin_authorize(
    MicrosoftOAuthClient client) {
  return begin(std::move(client));
}

asio::awaitable<Result<OAuthTokens, AuthError>> await_tokens(
    PendingAuth<GoogleOAuthClient> pending) {
  return wait_and_complete(std::move(pending));
}

asio::awaitable<Result<OAuthTokens, AuthError>> await_tokens(
    PendingAuth<MicrosoftOAuthClient> pending) {
  return wait_and_complete(std::move(pending));
}

// The client is held by reference across the await, so the caller must keep it alive until the
// awaitable completes. The redirect URI must be the one sent in the authorization URL, since OAuth
// requires the two to match.
asio::awaitable<Result<auth::RawTokenResponse, AuthError>> exchange_code_google(
    const GoogleOAuthClient& client, std::string code, std::string redirect_uri,
    std::string verifier) {
  auto form = code_form(client.config.client_id, std::move(code), std::move(redirect_uri),
                        std::move(verifier), client.config.client_secret);
  co_return co_await client.config.token_client->post_form(client.config.endpoints.google_token,
                                                           std::move(form));
}

asio::awaitable<Result<auth::RawTokenResponse, AuthError>> exchange_code_microsoft(
    const MicrosoftOAuthClient& client, std::string code, std::string redirect_uri,
    std::string verifier) {
  auto form = code_form(client.config.client_id, std::move(code), std::move(redirect_uri),
                        std::move(verifier), client.config.client_secret);
  // emplace leaves an existing key untouched, so this takes effect only as long as code_form sets
  // no scope of its own.
  form.emplace("scope", join_scopes(client.config.scopes));
  co_return co_await client.config.token_client->post_form(client.config.token_endpoint(),
                                                           std::move(form));
}

asio::awaitable<Result<OAuthTokens, AuthError>> complete_redirect(
    const GoogleOAuthClient& client, const auth::Redirect& redirect, std::string redirect_uri,
    std::string verifier, std::string_view expected_state) {
  if (!state_ok(redirect, expected_state)) co_return fail(AuthError::csrf_mismatch());
  auto raw = co_await exchange_code_google(client, redirect.code, std::move(redirect_uri),
                                           std::move(verifier));
  if (!raw) co_return fail(std::move(raw.error()));
  // The check needs the access token, so the token is moved into the result only afterwards. On
  // failure the exchanged tokens go no further than this frame.
  if (client.expected_login) {
    auto id = co_await auth::verify_signed_in_identity(
        client.config.token_client, auth::IdentityProvider::Google, raw->access_token,
        *client.expected_login, client.config.endpoints.identity);
    if (!id) co_return fail(std::move(id.error()));
  }
  // The unsigned lifetime is capped before the signed cast: 3600 passes unchanged, and 2^63
  // becomes INT64_MAX instead of a negative number.
  co_return OAuthTokens::from_expires_in(
      std::move(raw->access_token), std::move(raw->refresh_token),
      static_cast<std::int64_t>(std::min<std::uint64_t>(raw->expires_in, INT64_MAX)),
      auth::granted_scopes(raw->scope, client.config.scopes), auth::utc_now());
}

asio::awaitable<Result<OAuthTokens, AuthError>> complete_redirect(
    const MicrosoftOAuthClient& client, const auth::Redirect& redirect, std::string redirect_uri,
    std::string verifier, std::string_view expected_state) {
  if (!state_ok(redirect, expected_state)) co_return fail(AuthError::csrf_mismatch());
  auto raw = co_await exchange_code_microsoft(client, redirect.code, std::move(redirect_uri),
                                              std::move(verifier));
  if (!raw) co_return fail(std::move(raw.error()));
  // Declared outside the check because the ids can be stored only once tokens exists, further
  // down. It stays empty when no login is expected.
  std::optional<std::pair<std::string, std::string>> subject;
  if (client.expected_login) {
    const std::string& login = *client.expected_login;
    auto id = co_await auth::verify_signed_in_identity(
        client.config.token_client, auth::IdentityProvider::Microsoft, raw->access_token, login,
        client.config.endpoints.identity);
    if (!id) co_return fail(std::move(id.error()));
    if (!id->object_id) {
      co_return fail(AuthError::identity_unverified(login, "Graph /me did not return an object id"));
    }
    // This reads the access token, so it must run before the token is moved into tokens below.
    auto claims = auth::token_subject_from_endpoint(raw->access_token, login);
    if (!claims) co_return fail(std::move(claims.error()));
    // Letter case is ignored: "ABCDEF-0123" from Graph matches "abcdef-0123" in the token, while
    // one extra character already fails on length.
    if (!same_ascii_case_insensitive(*id->object_id, claims->second)) {
      co_return fail(AuthError::identity_unverified(
          login, "Graph /me object id disagrees with the token endpoint"));
    }
    subject = std::move(*claims);
  }
  OAuthTokens tokens = OAuthTokens::from_expires_in(
      std::move(raw->access_token), std::move(raw->refresh_token),
      static_cast<std::int64_t>(std::min<std::uint64_t>(raw->expires_in, INT64_MAX)),
      auth::granted_scopes(raw->scope, client.config.scopes), auth::utc_now());
  if (subject) {
    tokens.subject_tenant_id = std::move(subject->first);
    tokens.subject_object_id = std::move(subject->second);
  }
  co_return tokens;
}

}  // namespace orlin::signin
