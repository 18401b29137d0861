/*
 * Plays the server side of an authorization-code exchange and then answers identity requests for
 * the tokens it gave out. `issue_code` must run first, as it stores the challenge and redirect URI
 * that `token` later checks the form against. Each successful exchange adds its access token to
 * `issued_`, and `handle` answers GETs only for a bearer found there. One mutex guards all state;
 * `handle` takes it only after passing on token requests, because `token` locks it itself.
 */
#include "testing/fake_oauth.h"

#include "auth/codec.h"
#include "auth/url.h"
#include "core/json_write.h"

namespace orlin::testing {

namespace {

ScriptedReply oauth_error(std::string_view error, std::string_view description) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("error", error).field("error_description", description).end_object();
  return ScriptedReply::json(400, std::move(out));
}

// The trailing dot leaves an empty signature part, so the token still splits into three segments.
std::string unsigned_jwt(const std::string& tid, const std::string& oid) {
  std::string claims;
  core::json::Writer w(claims);
  w.begin_object().field("tid", tid).field("oid", oid).end_object();
  return auth::base64url_nopad_encode(auth::as_bytes(R"({"alg":"none","typ":"JWT"})")) + "." +
         auth::base64url_nopad_encode(auth::as_bytes(claims)) + ".";
}

}  // namespace

FakeOAuthProvider::FakeOAuthProvider() = default;

// Codes and tokens already issued stay valid; an old token then gets the new script's identity.
void FakeOAuthProvider::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeOAuthProvider::issue_code(const std::string& code, const std::string& challenge,
                                   const std::string& redirect_uri) {
  std::lock_guard lock(mutex_);
  codes_[code] = Pending{challenge, redirect_uri};
}

std::vector<std::map<std::string, std::string>> FakeOAuthProvider::token_forms() {
  std::lock_guard lock(mutex_);
  return forms_;
}

ScriptedReply FakeOAuthProvider::handle(const HttpExchange& exchange) {
  const std::string path = exchange.target.substr(0, exchange.target.find('?'));
  if (exchange.method == "POST" && path == "/token") return token(exchange, false);
  // Matching the suffix accepts any tenant, for example "/common/oauth2/v2.0/token".
  if (exchange.method == "POST" && path.ends_with("/oauth2/v2.0/token")) {
    return token(exchange, true);
  }
  if (exchange.method != "GET") return ScriptedReply::json(405, "{}");
  std::lock_guard lock(mutex_);
  const auto bearer = exchange.header("Authorization");
  bool known = false;
  for (const auto& t : issued_) known = known || (bearer && *bearer == "Bearer " + t);
  if (!known) return ScriptedReply::json(401, R"({"error":"invalid_token"})");
  if (path == "/gmail/v1/users/me/profile") {
    std::string out;
    core::json::Writer w(out);
    w.begin_object().field("emailAddress", script_.google_email);
    w.field("messagesTotal", std::uint64_t{0}).field("threadsTotal", std::uint64_t{0});
    w.field("historyId", "1").end_object();
    return ScriptedReply::json(200, std::move(out));
  }
  if (path == "/v1.0/me") return ScriptedReply::json(200, script_.graph_me);
  return ScriptedReply::json(404, R"({"error":"not_found"})");
}

ScriptedReply FakeOAuthProvider::token(const HttpExchange& exchange, bool microsoft) {
  const auto form = auth::parse_query(exchange.body);
  std::lock_guard lock(mutex_);
  forms_.push_back(form);
  // A missing field reads as an empty string, so it fails the same comparison as a wrong value.
  auto field = [&](const char* name) -> std::string {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  if (field("grant_type") != "authorization_code") {
    return oauth_error("unsupported_grant_type", "only authorization codes here");
  }
  if (field("client_id") != script_.client_id) return oauth_error("invalid_client", "client");
  if (!microsoft && script_.google_client_secret &&
      field("client_secret") != *script_.google_client_secret) {
    return oauth_error("invalid_client", "secret");
  }
  auto code = codes_.find(field("code"));
  if (code == codes_.end()) return oauth_error("invalid_grant", "unknown or used code");
  // Copied because the erase destroys the stored entry. The code is used up before the redirect
  // and PKCE checks, so failing those spends it, while a wrong client id leaves it usable.
  const Pending pending = code->second;
  codes_.erase(code);  // a code is good once
  if (field("redirect_uri") != pending.redirect_uri) {
    return oauth_error("invalid_grant", "redirect_uri differs from the authorization request");
  }
  if (auth::base64url_nopad_encode(auth::sha256(field("code_verifier"))) != pending.challenge) {
    return oauth_error("invalid_grant", "PKCE verification failed");
  }
  // The size is read before the push here and after it for the refresh token, so a first Google
  // exchange yields "ya29.fake-0" and "rt-1". Microsoft tokens repeat while the script's ids stay
  // the same.
  std::string access = microsoft ? unsigned_jwt(script_.tenant_id, script_.object_id)
                                  : "ya29.fake-" + std::to_string(issued_.size());
  issued_.push_back(access);
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("access_token", access).field("token_type", "Bearer");
  w.field("expires_in", std::uint64_t{3599});
  w.field("refresh_token", "rt-" + std::to_string(issued_.size()));
  if (!script_.scope.empty()) w.field("scope", script_.scope);
  w.end_object();
  return ScriptedReply::json(200, std::move(out));
}

}  // namespace orlin::testing
