#pragma once
// Checks that a standalone sign-in signed in the account it was meant for, before its
// tokens are saved: the provider is asked, with the fresh access token, which account the
// token belongs to, and the answer is compared with the account's login; for Microsoft the
// token's tenant and directory object are read too, and must equal those of the tokens
// already stored for the account. Any doubt ends the sign-in with nothing saved and a
// text tagged "[identity-mismatch]" or "[identity-unverified]" for the host application.
// A check without an expected login is refused, never skipped.
// Pure functions apart from the one lookup request; no state, no locks.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oauth_tokens.h"
#include "auth/token_client.h"

namespace orlin::auth {

enum class IdentityProvider : std::uint8_t { Google, Microsoft };

struct SignedInIdentity {
  std::vector<std::string> addresses;    // trimmed, non-empty, in the provider's key order
  std::optional<std::string> object_id;  // Microsoft only
  bool operator==(const SignedInIdentity&) const = default;
};

// Where the lookups go (the same hosts the mail backends use; tests point them elsewhere).
struct IdentityEndpoints {
  std::string google_profile = "https://gmail.googleapis.com/gmail/v1/users/me/profile";
  std::string microsoft_me =
      "https://graph.microsoft.com/v1.0/me?$select=id,mail,userPrincipalName";
};

boost::asio::awaitable<Result<SignedInIdentity, AuthError>> verify_signed_in_identity(
    TokenEndpointClientPtr client, IdentityProvider provider, std::string access_token,
    std::string expected_login, IdentityEndpoints endpoints = {});

Result<SignedInIdentity, AuthError> parse_identity(IdentityProvider provider,
                                                   const core::json::Value& answer,
                                                   std::string_view expected_login);
// Trimmed, A-Z folded, and Google's legacy consumer domain read as the current one.
std::string canonical(std::string_view address);
Result<void, AuthError> check_identity(const SignedInIdentity& identity,
                                       std::string_view expected_login);
Result<void, AuthError> check_stored_subject(const OAuthTokens& stored, const OAuthTokens& fresh);
// The "tid" and "oid" claims of a Microsoft access token (its signature is not checked:
// the token came straight from the token endpoint over verified TLS).
Result<std::pair<std::string, std::string>, AuthError> token_subject_from_endpoint(
    std::string_view access_token, std::string_view expected_login);
// The words of the token response's scope text, or the requested scopes when it has none.
std::vector<std::string> granted_scopes(const std::optional<std::string>& scope,
                                        const std::vector<std::string>& requested);

struct MicrosoftOAuthConfig {
  std::string tenant = "common";
  std::string login_host = "login.microsoftonline.com";
  std::string auth_endpoint() const;   // https://<login host>/<tenant>/oauth2/v2.0/authorize
  std::string token_endpoint() const;  // https://<login host>/<tenant>/oauth2/v2.0/token
};

// A provider's sign-in client: its token-endpoint client and the login it must find.
struct OAuthSignInClient {
  IdentityProvider provider = IdentityProvider::Google;
  TokenEndpointClientPtr client;
  std::optional<std::string> expected_login;

  // Trimmed; blank clears it.
  OAuthSignInClient expect_login(std::string_view login) const;
  // The identity check of a fresh access token; refused when no login is expected.
  boost::asio::awaitable<Result<SignedInIdentity, AuthError>> verify(
      std::string access_token, IdentityEndpoints endpoints = {}) const;
};

}  // namespace orlin::auth
