/*
 * Exercises URL building, the steps after the redirect and the whole loopback flow against a
 * ProviderEndpoint that records posted forms, token URLs and bearers. Two helpers build clients
 * with that endpoint as their token client, and run drives a single awaitable to its result on a
 * context of its own. The completion tests set the token or identity answer first, then check both
 * the result and the recorded requests, which show how far the flow got. The last test keeps one
 * context throughout, because the waiting sign-in and the simulated browser must progress
 * together.
 */
#include "signin/oauth_clients.h"

#include <gtest/gtest.h>

#include "signin/signin_test_support.h"
#include "testing/async.h"

namespace orlin::signin {
namespace {

using namespace test;

// The empty braces keep the default OAuthEndpoints, so the tests expect the providers' real URLs
// although ep receives the requests. This client always carries a secret.
GoogleOAuthClient google(std::shared_ptr<ProviderEndpoint> ep, std::string_view login,
                         std::vector<std::string> scopes = {"s.a", "s.b"}) {
  return GoogleOAuthClient::expect_login(GoogleOAuthConfig{"cid", std::move(scopes), "g-secret", ep, {}},
                                         login);
}

// The secret is absent unless a test passes one, and the tenant is "contoso" rather than the
// default, so URLs show that the configured value is used.
MicrosoftOAuthClient microsoft(std::shared_ptr<ProviderEndpoint> ep, std::string_view login,
                               std::optional<std::string> secret = std::nullopt) {
  return MicrosoftOAuthClient::expect_login(
      MicrosoftOAuthConfig{"cid", "contoso", {"Mail.Read", "offline_access"}, std::move(secret), ep, {}},
      login);
}

// Two outer layers, one from drive and one from the spawned task, are checked and stripped here. T
// is itself a Result in these tests, so whether the operation succeeded is left for the caller to
// assert.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto task = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, task);
  EXPECT_TRUE(out && *out);
  return std::move(**out);
}

TEST(AuthorizationUrl, ParametersInProviderOrderWithLoginHintLast) {
  auto ep = std::make_shared<ProviderEndpoint>();
  // The spaces around the login are trimmed by expect_login before the URL is built, hence
  // me%40example.com with nothing encoded around it. Comparing the full string pins the order as
  // well: shared parameters, the provider's own, then the hint.
  EXPECT_EQ(authorization_url(google(ep, " me@example.com "), "http://127.0.0.1:5000", "ST", "CH"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=cid&redirect_uri=http%3A%2F%2F"
            "127.0.0.1%3A5000&response_type=code&scope=s.a%20s.b&state=ST&code_challenge=CH&"
            "code_challenge_method=S256&access_type=offline&prompt=consent&login_hint=me%40example.com");
  EXPECT_EQ(authorization_url(microsoft(ep, "me@contoso.com"), "http://127.0.0.1:5000", "ST", "CH"),
            "https://login.microsoftonline.com/contoso/oauth2/v2.0/authorize?client_id=cid&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5000&response_type=code&scope=Mail.Read%20"
            "offline_access&state=ST&code_challenge=CH&code_challenge_method=S256&"
            "response_mode=query&login_hint=me%40contoso.com");
  // Without an expected login neither URL names one.
  for (const std::string& url :
       {authorization_url(google(ep, "  "), "u", "s", "c"),
        authorization_url(microsoft(ep, ""), "u", "s", "c")}) {
    EXPECT_EQ(url.find("login_hint"), std::string::npos) << url;
  }
  // With no hint the provider's own parameter closes the URL, so ends_with would also notice
  // anything appended after it.
  EXPECT_TRUE(authorization_url(google(ep, ""), "u", "s", "c").ends_with("&prompt=consent"));
  EXPECT_TRUE(authorization_url(microsoft(ep, ""), "u", "s", "c").ends_with("&response_mode=query"));
}

TEST(CompleteRedirect, StateAbsentOrDifferentIsRefusedBeforeAnyTokenRequest) {
  struct Case {
    std::optional<std::string> state;
  };
  // Against "state-1234" these are no state, one character too many, one too few, and an empty
  // string. The first fails on the missing optional, the others on length.
  for (const Case& c : {Case{std::nullopt}, Case{"state-1234X"}, Case{"state-123"}, Case{""}}) {
    auto ep = std::make_shared<ProviderEndpoint>();
    auth::Redirect r{"code", c.state};
    // complete_redirect keeps a reference to the temporary client. That works because run finishes
    // the coroutine inside the same full expression; storing the awaitable and running it in a
    // later statement would leave the reference dangling.
    auto g = run(complete_redirect(google(ep, "me@example.com"), r, "uri", "ver", "state-1234"));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "CSRF state mismatch in redirect response");
    auto m = run(complete_redirect(microsoft(ep, "me@contoso.com"), r, "uri", "ver", "state-1234"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, auth::AuthErrorKind::CsrfMismatch);
    // Both providers were given the same endpoint, so this one check covers both calls.
    EXPECT_TRUE(ep->forms.empty());
  }
}

TEST(CompleteRedirect, GoogleExchangeSendsTheSecretAndRecordsGrantedScopes) {
  struct Case {
    std::optional<std::string> scope;
    std::vector<std::string> expected;
  };
  // A missing scope and a blank one both fall back on the requested list. "s.a openid" replaces it
  // entirely: s.b was requested but not granted and is dropped, while openid is recorded although
  // it was not requested.
  for (const Case& c : {Case{std::nullopt, {"s.a", "s.b"}}, Case{"  ", {"s.a", "s.b"}},
                        Case{"s.a openid", {"s.a", "openid"}}}) {
    auto ep = std::make_shared<ProviderEndpoint>();
    ep->token.scope = c.scope;
    auto t = run(complete_redirect(google(ep, "me@example.com"), {"the-code", "S"},
                                   "http://127.0.0.1:1", "ver", "S"));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->scopes, c.expected);
    EXPECT_EQ(t->access_token, "at-1");
    EXPECT_EQ(t->refresh_token, "rt-1");
    // Only the Microsoft overload fills in the subject, so a Google record must leave both ids
    // unset.
    EXPECT_FALSE(t->subject_tenant_id);
    EXPECT_FALSE(t->subject_object_id);
    ASSERT_EQ(ep->forms.size(), 1u);
    EXPECT_EQ(ep->token_urls[0], "https://oauth2.googleapis.com/token");
    EXPECT_EQ(ep->forms[0], (std::map<std::string, std::string>{
                                {"grant_type", "authorization_code"},
                                {"code", "the-code"},
                                {"redirect_uri", "http://127.0.0.1:1"},
                                {"client_id", "cid"},
                                {"code_verifier", "ver"},
                                {"client_secret", "g-secret"}}));
    // One entry means one identity request, made with the access token the exchange just returned.
    EXPECT_EQ(ep->bearers, std::vector<std::string>{"at-1"});
  }
}

TEST(CompleteRedirect, GoogleSignInAsSomeoneElseKeepsNothing) {
  auto ep = std::make_shared<ProviderEndpoint>();
  // The code exchange still succeeds here; the sign-in fails afterwards, because the profile names
  // another account than the expected login.
  ep->identity = R"({"emailAddress":"other@example.com"})";
  auto t = run(complete_redirect(google(ep, "me@example.com"), {"c", "S"}, "u", "v", "S"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, auth::AuthErrorKind::IdentityMismatch);
  EXPECT_TRUE(t.error().text().starts_with("[identity-mismatch] You signed in as "));
}

TEST(CompleteRedirect, MicrosoftObjectIdMustBeTheTokensAndTheSubjectIsKept) {
  const std::string claims = R"({"tid":"tenant-1","oid":"abcdef-0123"})";
  struct Case {
    std::string identity;
    std::optional<std::string> error;  // none: accepted
  };
  // In order: the same id in another letter case, an id of equal length with a different last
  // digit, the same id with a trailing space, an id one character longer, and no id at all. The
  // trailing space must be gone before the ids are compared, since that comparison rejects unequal
  // lengths (12 against 11).
  const Case cases[] = {
      {R"({"id":"ABCDEF-0123","mail":"me@contoso.com"})", std::nullopt},
      {R"({"id":"abcdef-0124","mail":"me@contoso.com"})",
       "[identity-unverified] The sign-in did not confirm which account was used (Graph /me "
       "object id disagrees with the token endpoint), so nothing was saved. Try again and choose "
       "me@contoso.com."},
      {R"({"id":"abcdef-0123 ","userPrincipalName":"me@contoso.com"})", std::nullopt},
      {R"({"id":"abcdef-01234","mail":"me@contoso.com"})",
       "[identity-unverified] The sign-in did not confirm which account was used (Graph /me "
       "object id disagrees with the token endpoint), so nothing was saved. Try again and choose "
       "me@contoso.com."},
      {R"({"mail":"me@contoso.com"})",
       "[identity-unverified] The sign-in did not confirm which account was used (Graph /me did "
       "not return an object id), so nothing was saved. Try again and choose me@contoso.com."},
  };
  for (const Case& c : cases) {
    auto ep = std::make_shared<ProviderEndpoint>();
    ep->token.access_token = jwt_with(claims);
    ep->token.scope = "https://graph.microsoft.com/Mail.Read offline_access";
    ep->identity = c.identity;
    auto t = run(complete_redirect(microsoft(ep, "me@contoso.com", "ms-secret"), {"c", "S"},
                                   "http://127.0.0.1:2", "ver", "S"));
    // The exchange comes before the identity checks, so even the rejected cases have posted
    // exactly one form.
    ASSERT_EQ(ep->forms.size(), 1u);
    EXPECT_EQ(ep->token_urls[0], "https://login.microsoftonline.com/contoso/oauth2/v2.0/token");
    // The form carries the scopes as requested, in their short names, whereas the scopes recorded
    // on success are the granted ones with the Graph prefix.
    EXPECT_EQ(ep->forms[0].at("scope"), "Mail.Read offline_access");
    if (c.error) {
      ASSERT_FALSE(t) << c.identity;
      EXPECT_EQ(t.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(t) << c.identity << ": " << t.error().text();
    EXPECT_EQ(t->subject_tenant_id, "tenant-1");
    // In the first case Graph answers in upper case, so the lower-case value shows that the stored
    // id is the token's spelling.
    EXPECT_EQ(t->subject_object_id, "abcdef-0123");
    EXPECT_EQ(t->scopes,
              (std::vector<std::string>{"https://graph.microsoft.com/Mail.Read", "offline_access"}));
  }
}

TEST(CompleteRedirect, MicrosoftTokenWithoutClaimsIsUnverified) {
  auto ep = std::make_shared<ProviderEndpoint>();
  // The Graph answer names the expected login and has an id, so the flow gets past those checks
  // and fails where the tenant and object id are read from the access token.
  ep->token.access_token = "opaque-token";
  ep->identity = R"({"id":"x","mail":"me@contoso.com"})";
  auto t = run(complete_redirect(microsoft(ep, "me@contoso.com"), {"c", "S"}, "u", "v", "S"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, auth::AuthErrorKind::IdentityUnverified);
}

// The whole flow over the loopback listener: requests that are not the redirect (another
// path or method, an empty code, a missing or another state) are turned away without a
// token request and the sign-in waits on; the real redirect ends it, and the exchange
// proves the verifier behind the URL's challenge.
TEST(AuthorizationFlow, LoopbackRedirectToTokens) {
  // One context serves the listener, the waiting sign-in and the simulated browser: driving a
  // request must also advance the wait that answers it.
  asio::io_context ctx;
  auto ep = std::make_shared<ProviderEndpoint>();
  auto begun = core::spawn(ctx.get_executor(), begin_authorize(google(ep, "me@example.com")));
  auto auth = testing::drive(ctx, begun);
  ASSERT_TRUE(auth && *auth && **auth);
  Authorization<GoogleOAuthClient> a = std::move(***auth);
  const auto q = query_of(a.url);
  const std::string redirect_uri = q.at("redirect_uri");
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(redirect_uri.find('/', 8), std::string::npos);
  EXPECT_EQ(q.at("state"), a.pending.state);
  EXPECT_EQ(q.at("code_challenge"),
            auth::base64url_nopad_encode(auth::sha256(a.pending.verifier)));

  auto tokens = core::spawn(ctx.get_executor(), await_tokens(std::move(a.pending)));
  // The state is taken from the URL because a.pending was moved into the waiting task just above.
  const std::string state = q.at("state");
  struct Case {
    const char* name;
    std::string request;
  };
  const Case turned_away[] = {
      {"stray page", "GET /favicon.ico HTTP/1.1\r\n\r\n"},
      {"another path", "GET /favicon.ico?code=evil&state=" + state + " HTTP/1.1\r\n\r\n"},
      {"POST", "POST /?code=evil&state=" + state + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"empty code", "GET /?code=&state=" + state + " HTTP/1.1\r\n\r\n"},
      {"missing state", "GET /?code=evil HTTP/1.1\r\n\r\n"},
      {"another state", "GET /?code=evil&state=other HTTP/1.1\r\n\r\n"},
  };
  // Each request is answered while the same tokens task keeps waiting; had one of them ended the
  // wait, the later requests and the real redirect would not get their expected answers.
  for (const auto& c : turned_away) {
    SCOPED_TRACE(c.name);
    auto b = core::spawn(ctx.get_executor(), send_to_listener(redirect_uri, c.request));
    auto answer = testing::drive(ctx, b);
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE((**answer).starts_with("HTTP/1.1 404")) << **answer;
  }
  EXPECT_TRUE(ep->forms.empty());
  auto b = core::spawn(ctx.get_executor(),
                       browse(redirect_uri, "/?code=good-code&state=" + q.at("state")));
  auto answer = testing::drive(ctx, b);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((**answer).starts_with("HTTP/1.1 200")) << **answer;
  auto done = testing::drive(ctx, tokens);
  ASSERT_TRUE(done && *done && **done);
  ASSERT_EQ(ep->forms.size(), 1u);
  EXPECT_EQ(ep->forms[0].at("code"), "good-code");
  // Hashing the posted verifier must reproduce the challenge from the URL, which ties the exchange
  // to the flow begun above.
  EXPECT_EQ(auth::base64url_nopad_encode(auth::sha256(ep->forms[0].at("code_verifier"))),
            q.at("code_challenge"));
  EXPECT_EQ(ep->forms[0].at("redirect_uri"), redirect_uri);
}

}  // namespace
}  // namespace orlin::signin
