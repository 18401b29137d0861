#pragma once
// The authorization-code flow of a standalone sign-in for each provider (RFC 6749 §4.1 with
// PKCE S256, RFC 7636, and the loopback redirect of RFC 8252 §7.3).
//
//  * `begin_authorize` makes the PKCE pair and the state, binds the loopback listener and
//    builds the authorization URL the user opens in the browser.
//  * `await_tokens` waits for the redirect, checks its state byte for byte, exchanges the
//    code at the provider's token endpoint and confirms who signed in before anything is
//    kept. Google: the Gmail profile must name the expected login. Microsoft: Graph /me
//    must name it, and its object id must be the token's "oid" (the token's tenant and
//    object id become the record's subject, so a later sign-in into another directory is
//    caught before it overwrites the stored tokens).
//
// The scopes recorded are those the token response grants; the requested ones only stand
// in when the response names none.
//
// Plain values; a `PendingAuth` is used once, by one task. Dropping the completion closes
// the listener and abandons a request in flight.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/identity.h"
#include "auth/loopback.h"
#include "auth/oauth_tokens.h"
#include "auth/token_client.h"
#include "core/result.h"

namespace orlin::signin {

// Where the provider endpoints are. The defaults are the providers' published ones.
struct OAuthEndpoints {
  std::string google_authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token = "https://oauth2.googleapis.com/token";
  std::string microsoft_login_host = "login.microsoftonline.com";
  auth::IdentityEndpoints identity;
};

struct GoogleOAuthConfig {
  std::string client_id;
  std::vector<std::string> scopes;
  std::optional<std::string> client_secret;
  auth::TokenEndpointClientPtr token_client;
  OAuthEndpoints endpoints;
};

struct GoogleOAuthClient {
  GoogleOAuthConfig config;
  std::optional<std::string> expected_login;
  // The login trimmed of white space; a blank one leaves none.
  static GoogleOAuthClient expect_login(GoogleOAuthConfig config, std::string_view login);
};

struct MicrosoftOAuthConfig {
  std::string client_id;
  std::string tenant = "common";
  std::vector<std::string> scopes;
  std::optional<std::string> client_secret;
  auth::TokenEndpointClientPtr token_client;
  OAuthEndpoints endpoints;

  std::string auth_endpoint() const;
  std::string token_endpoint() const;
};

struct MicrosoftOAuthClient {
  MicrosoftOAuthConfig config;
  std::optional<std::string> expected_login;
  static MicrosoftOAuthClient expect_login(MicrosoftOAuthConfig config, std::string_view login);
};

template <class Client>
struct PendingAuth {
  Client client;
  auth::LoopbackListener listener;
  std::string redirect_uri;  // "http://127.0.0.1:<port>"
  std::string verifier;
  std::string state;
};

template <class Client>
struct Authorization {
  PendingAuth<Client> pending;
  std::string url;
};

boost::asio::awaitable<Result<Authorization<GoogleOAuthClient>, auth::AuthError>> begin_authorize(
    GoogleOAuthClient client);
boost::asio::awaitable<Result<Authorization<MicrosoftOAuthClient>, auth::AuthError>>
begin_authorize(MicrosoftOAuthClient client);

// The authorization URL of a flow with this PKCE challenge and state.
std::string authorization_url(const GoogleOAuthClient& client, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge);
std::string authorization_url(const MicrosoftOAuthClient& client, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge);

boost::asio::awaitable<Result<auth::OAuthTokens, auth::AuthError>> await_tokens(
    PendingAuth<GoogleOAuthClient> pending);
boost::asio::awaitable<Result<auth::OAuthTokens, auth::AuthError>> await_tokens(
    PendingAuth<MicrosoftOAuthClient> pending);

// What follows the redirect: the state check, the exchange and the identity check. A
// redirect whose state is absent or differs is refused before any token request.
boost::asio::awaitable<Result<auth::OAuthTokens, auth::AuthError>> complete_redirect(
    const GoogleOAuthClient& client, const auth::Redirect& redirect, std::string redirect_uri,
    std::string verifier, std::string_view expected_state);
boost::asio::awaitable<Result<auth::OAuthTokens, auth::AuthError>> complete_redirect(
    const MicrosoftOAuthClient& client, const auth::Redirect& redirect, std::string redirect_uri,
    std::string verifier, std::string_view expected_state);

boost::asio::awaitable<Result<auth::RawTokenResponse, auth::AuthError>> exchange_code_google(
    const GoogleOAuthClient& client, std::string code, std::string redirect_uri,
    std::string verifier);
boost::asio::awaitable<Result<auth::RawTokenResponse, auth::AuthError>> exchange_code_microsoft(
    const MicrosoftOAuthClient& client, std::string code, std::string redirect_uri,
    std::string verifier);

// The scopes joined by one space, as the URL and the form carry them.
std::string join_scopes(const std::vector<std::string>& scopes);

}  // namespace orlin::signin
