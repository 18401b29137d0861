/*
 * Exercises the identity checks with fixed answers and no network. Tables of cases cover address
 * matching, provider answers and stored subjects, and hand-built tokens cover the claim reader.
 * The last test swaps in a fake token-endpoint client that records each lookup and returns a
 * preset answer, while the verify helper runs the coroutine on a local io_context. Several
 * failures are compared by their full text, so a changed message breaks these tests.
 */
#include "auth/identity.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "auth/codec.h"
#include "testing/async.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
namespace json = core::json;

// Dereferences the parse result unchecked, so the text given must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(Identity, CanonicalAndMatching) {
  EXPECT_EQ(canonical("  Me@Example.COM \n"), "me@example.com");
  EXPECT_EQ(canonical("someone@GoogleMail.com"), "someone@gmail.com");
  // Only A to Z are folded: the accented capital keeps its case.
  EXPECT_EQ(canonical("\u00c9lise@x"), "\u00c9lise@x");
  struct Case {
    std::vector<std::string> addresses;
    const char* login;
    bool match;
  } cases[] = {
      {{"me@example.com"}, " ME@example.com ", true},
      {{"me@gmail.com"}, "me@googlemail.com", true},
      {{"me@googlemail.com"}, "me@gmail.com", true},
      {{"m.e@gmail.com"}, "me@gmail.com", false},
      {{"me+x@gmail.com"}, "me@gmail.com", false},
      {{"\u00e9@x"}, "\u00c9@x", false},
      {{"mail@corp.example", "upn@corp.example"}, "upn@corp.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(check_identity(SignedInIdentity{c.addresses, std::nullopt}, c.login).has_value(),
              c.match);
  }
  // With several addresses the error names the first one, and the login in it is trimmed.
  EXPECT_EQ(check_identity(SignedInIdentity{{"mail@corp.example", "upn@corp.example"}, "oid"},
                           " me@corp.example ")
                .error()
                .text(),
            AuthError::identity_mismatch("me@corp.example", "mail@corp.example").text());
}

TEST(Identity, ParsingProviderAnswers) {
  // A null, blank or numeric address is skipped and fails the answer only when no other remains; a
  // numeric id just leaves object_id empty. The last row fails because mail is not a key read for
  // Google.
  struct Case {
    IdentityProvider p;
    const char* json;
    SignedInIdentity out;
    bool ok;
  } cases[] = {
      {IdentityProvider::Google,
       R"({"emailAddress":" me@gmail.com "})",
       {{"me@gmail.com"}, std::nullopt},
       true},
      {IdentityProvider::Microsoft,
       R"({"id":" OID ","mail":null,"userPrincipalName":"u@x"})",
       {{"u@x"}, "OID"},
       true},
      {IdentityProvider::Microsoft,
       R"({"id":7,"mail":"m@x","userPrincipalName":"u@x"})",
       {{"m@x", "u@x"}, std::nullopt},
       true},
      {IdentityProvider::Microsoft, R"({"id":"o","mail":"  ","userPrincipalName":5})", {}, false},
      {IdentityProvider::Google, R"({"mail":"m@x"})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parse_identity(c.p, parsed(c.json), "me@x");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(
          got.error().text(),
          AuthError::identity_unverified("me@x", "the provider named no signed-in address").text());
    }
  }
}

TEST(Identity, StoredSubjectAndTokenClaims) {
  const auto tokens = [](std::optional<std::string> tid, std::optional<std::string> oid) {
    return OAuthTokens{"a", std::nullopt, {}, {}, std::move(tid), std::move(oid)};
  };
  // The last three rows are the refusals: the object differs in case only, the fresh claims are
  // missing, or the stored pair is half filled, which fails even against an equal fresh pair.
  struct Case {
    OAuthTokens stored, fresh;
    bool ok;
  } cases[] = {
      {tokens(std::nullopt, std::nullopt), tokens("t", "o"), true},
      {tokens(std::nullopt, std::nullopt), tokens(std::nullopt, std::nullopt), true},
      {tokens("t", "o"), tokens("t", "o"), true},
      {tokens("t", "o"), tokens("t", "O"), false},
      {tokens("t", "o"), tokens(std::nullopt, std::nullopt), false},
      {tokens("t", std::nullopt), tokens("t", std::nullopt), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_stored_subject(c.stored, c.fresh).has_value(), c.ok);
  }
  // One differing half is enough: the object matches here and the tenant does not.
  EXPECT_EQ(check_stored_subject(tokens("t", "o"), tokens("x", "o")).error().text(),
            "[identity-mismatch] This sign-in belongs to a different Microsoft tenant or directory "
            "account. Nothing was saved.");

  // Only the middle segment varies. The claim reader looks at neither the first segment nor the
  // signature, so any text will do there.
  const auto jwt = [](std::string payload) {
    return "eyJhbGciOiJub25lIn0." + base64url_nopad_encode(as_bytes(payload)) + ".sig";
  };
  auto ok = token_subject_from_endpoint(jwt(R"({"tid":" T ","oid":"O"})"), "me@x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::pair<std::string, std::string>{"T", "O"}));
  const std::string unusable =
      AuthError::identity_unverified(
          "me@x", "Microsoft token endpoint returned no usable tenant/object claims")
          .text();
  // The inputs fail in turn for having no dot, a missing oid, a blank oid, '=' padding, and a
  // payload that decodes but is not JSON. The padded one names both claims, so it is the padding
  // that gets it refused.
  for (const std::string& bad :
       {std::string("no-dots"), jwt(R"({"tid":"T"})"), jwt(R"({"tid":"T","oid":" "})"),
        std::string("a.") + base64_std_encode(as_bytes(R"({"tid":"T","oid":"O"})")) + "==.s",
        jwt("not json")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(token_subject_from_endpoint(bad, "me@x").error().text(), unusable);
  }
}

TEST(Identity, ScopesEndpointsAndExpectedLogin) {
  const std::vector<std::string> requested{"r1", "r2"};
  // No scope text, or only white space, falls back to the requested list. A text with words
  // replaces that list entirely, so r1 and r2 are absent from the third result.
  EXPECT_EQ(granted_scopes(std::nullopt, requested), requested);
  EXPECT_EQ(granted_scopes("  ", requested), requested);
  EXPECT_EQ(granted_scopes("a  b", requested), (std::vector<std::string>{"a", "b"}));
  MicrosoftOAuthConfig ms;
  EXPECT_EQ(ms.auth_endpoint(), "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
  EXPECT_EQ(ms.token_endpoint(), "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  OAuthSignInClient c;
  c = c.expect_login("  me@x ");
  EXPECT_EQ(c.expected_login, "me@x");
  c = c.expect_login("  ");
  EXPECT_EQ(c.expected_login, std::nullopt);
}

class LookupClient final : public TokenEndpointClient {
 public:
  asio::awaitable<Result<RawTokenResponse, AuthError>> post_form(
      std::string, std::map<std::string, std::string>) override {
    co_return fail(AuthError::http("unused"));
  }
  asio::awaitable<Result<json::Value, AuthError>> get_json_bearer(std::string url,
                                                                  std::string token) override {
    calls.push_back(url + " " + token);
    co_return answer;
  }
  std::vector<std::string> calls;
  Result<json::Value, AuthError> answer = json::Value();
};

Result<SignedInIdentity, AuthError> verify(std::shared_ptr<LookupClient> client, IdentityProvider p,
                                           std::string login) {
  asio::io_context ctx;
  OAuthSignInClient c{p, client, std::nullopt};
  c = c.expect_login(login);
  // The parameter is copied into the coroutine frame, so the client lives as long as the coroutine
  // does, whatever becomes of the lambda.
  auto out = testing::run_now(
      ctx, [](OAuthSignInClient cl) -> asio::awaitable<Result<SignedInIdentity, AuthError>> {
        co_return co_await cl.verify("TOKEN");
      }(c));
  return std::move(**out);
}

TEST(Identity, VerifyAsksTheProviderAndRefusesWithoutALogin) {
  auto client = std::make_shared<LookupClient>();
  // The first address differs from the login, so success depends on the second one and on case
  // folding.
  client->answer =
      parsed(R"({"id":"o","mail":"other@corp.example","userPrincipalName":"me@corp.example"})");
  auto ok = verify(client, IdentityProvider::Microsoft, "Me@Corp.Example");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(client->calls,
            std::vector<std::string>{
                "https://graph.microsoft.com/v1.0/me?$select=id,mail,userPrincipalName TOKEN"});
  // A login of spaces becomes nullopt in expect_login and reaches the check as an empty string.
  auto refused = verify(client, IdentityProvider::Microsoft, "   ");
  EXPECT_EQ(refused.error().text(),
            "[identity-unverified] The sign-in did not confirm which account was used (no account "
            "login to "
            "compare against), so nothing was saved. Try again and choose .");
  EXPECT_EQ(client->calls.size(), 1u);  // no request without a login
  // A failed lookup comes back as identity_unverified with the cause in its text, whereas an
  // answer naming another account, as in the last case, is a mismatch.
  client->answer = fail(AuthError::http("HTTP 401 from x: no"));
  EXPECT_EQ(verify(client, IdentityProvider::Google, "me@gmail.com").error().text(),
            AuthError::identity_unverified(
                "me@gmail.com", "the identity lookup failed: HTTP error: HTTP 401 from x: no")
                .text());
  client->answer = parsed(R"({"emailAddress":"someone@gmail.com"})");
  EXPECT_EQ(verify(client, IdentityProvider::Google, "me@gmail.com").error().kind,
            AuthErrorKind::IdentityMismatch);
}

}  // namespace
}  // namespace orlin::auth
