#pragma once
// A fake of the Google and Microsoft sign-in endpoints as their public documentation
// describes them, for tests that play the browser: the token endpoints ("/token" and
// "/{tenant}/oauth2/v2.0/token") exchange a code the test issued for the redirect, checking
// the client id, the redirect URI and the PKCE verifier against the challenge of the
// authorization URL (RFC 7636 §4.6); the identity endpoints ("/gmail/v1/users/me/profile"
// and "/v1.0/me") answer for the access token they issued. Microsoft access tokens are
// JWT-shaped with "tid" and "oid" claims (unsigned). Meant to sit behind HttpsService.
//
// Thread-safe: the service thread answers while the test changes the script.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_service.h"

namespace orlin::testing {

class FakeOAuthProvider {
 public:
  struct Script {
    std::string client_id = "client-1";
    std::optional<std::string> google_client_secret;  // required in Google exchanges when set
    std::string scope;                                // the granted scope text ("" = none)
    std::string google_email = "me@example.com";
    // Graph /me's answer for a Microsoft token.
    std::string graph_me = R"({"id":"oid-1","mail":"me@contoso.com"})";
    std::string tenant_id = "tid-1";
    std::string object_id = "oid-1";
  };

  FakeOAuthProvider();

  void set_script(Script script);
  // The code the browser will bring back for an authorization URL with this challenge.
  void issue_code(const std::string& code, const std::string& challenge,
                  const std::string& redirect_uri);

  ScriptedReply handle(const HttpExchange& exchange);

  // Token requests seen (any outcome), with their decoded forms.
  std::vector<std::map<std::string, std::string>> token_forms();

 private:
  struct Pending {
    std::string challenge;
    std::string redirect_uri;
  };
  ScriptedReply token(const HttpExchange& exchange, bool microsoft);

  std::mutex mutex_;
  Script script_;
  std::map<std::string, Pending> codes_;
  std::vector<std::map<std::string, std::string>> forms_;
  std::vector<std::string> issued_;  // access tokens handed out
};

}  // namespace orlin::testing
