// Retry arithmetic, transient statuses and the token-sourced wrappers of both sides.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <limits>

#include "core/runtime.h"
#include "rest/gmail_http.h"
#include "rest/graph_http.h"
#include "testing/async.h"

namespace orlin::rest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Both sides' default policies must agree. Retry 6 gives 500 ms × 64 = 32 s, still under the
// ceiling; retry 7 would give 64 s and is cut to 60 s. Retry 64 and the largest 32-bit number go
// past the width of the doubling factor and must still end at the ceiling.
TEST(RetryPolicy, BackoffDoublesFromTheWholeMillisecondsOfTheBaseUpToTheCeiling) {
  const gmail::RetryPolicy policy;
  struct Case {
    std::uint32_t retry;
    nanoseconds want;
  } cases[] = {{0, 500ms}, {1, 1s},   {2, 2s},
               {3, 4s},    {6, 32s},  {7, 60s},
               {8, 60s},   {64, 60s}, {std::numeric_limits<std::uint32_t>::max(), 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    EXPECT_EQ(policy.backoff(c.retry), c.want);
    EXPECT_EQ(graph::RetryPolicy{}.backoff(c.retry), c.want);
  }
  gmail::RetryPolicy fractional;
  fractional.base_delay = 1500700us;  // the sub-millisecond part is dropped
  EXPECT_EQ(fractional.backoff(0), 1500ms);
  // Truncation comes before the doubling: 1500 × 2 = 3000 ms, where doubling 1500.7 ms first would
  // leave 3001 ms.
  EXPECT_EQ(fractional.backoff(1), 3000ms);
}

// 18446744073709551616 is 2^64, one more than 64 bits hold, so it reads as neither a number nor a
// date. 08:51:07 lies 90 s after `now`, and 09:51:07 +0100 is the same instant. A date already
// past gives zero, which is a valid wait, and not the empty result of an unreadable value.
TEST(RetryPolicy, RetryAfterIsSecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT (RFC 9110 §5.6.7).
  const auto now = std::chrono::system_clock::time_point(784111777s);
  struct Case {
    const char* value;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"120", 120s},
      {"  +7  ", 7s},
      {"0", 0s},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:07 GMT", 90s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},
      {"Sun, 06 Nov 1994 09:51:07 +0100", 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(gmail::parse_retry_after(c.value, now), c.want);
    EXPECT_EQ(graph::parse_retry_after(c.value, now), c.want);
  }
}

// A 403 is decided by its reason, which must match in exact case: `ratelimitexceeded` does not
// count. A quota reason does not rescue a 400, and 501 shows that a 5xx status alone is not
// enough.
TEST(RetryPolicy, TransientStatusesAndQuotaReasons) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> reason;
    bool want;
  } cases[] = {
      {501, std::nullopt, false},
      {500, std::nullopt, true},
      {502, std::nullopt, true},
      {503, std::nullopt, true},
      {504, std::nullopt, true},
      {429, std::nullopt, true},
      {403, std::nullopt, false},
      {403, "rateLimitExceeded", true},
      {403, "quotaExceeded", true},
      {403, "userRateLimitExceeded", true},
      {403, "RESOURCE_EXHAUSTED", true},
      {403, "ratelimitexceeded", false},
      {403, "insufficientPermissions", false},
      {400, "quotaExceeded", false},
      {200, std::nullopt, false},
      {404, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.reason.value_or("-")));
    EXPECT_EQ(gmail::is_transient(c.status, c.reason), c.want);
  }
}

// A refresh failure counts as `Network` only when its text has `HTTP error:` exactly so; without
// the colon or in lower case it becomes `Auth`. The difference matters to callers because `Auth`
// means that retrying cannot help.
TEST(TokenErrors, GmailSideTellsAnUnreachableSignInServerFromARefusal) {
  using auth::AuthError;
  struct Case {
    AuthError error;
    gmail::TransportError::Kind kind;
  } cases[] = {
      {AuthError::http("connection refused"), gmail::TransportError::Kind::Network},
      {AuthError::refresh("HTTP error: timed out"), gmail::TransportError::Kind::Network},
      {AuthError::refresh("HTTP error timed out"), gmail::TransportError::Kind::Auth},
      {AuthError::refresh("http error: timed out"), gmail::TransportError::Kind::Auth},
      {AuthError::oauth("invalid_grant", "revoked"), gmail::TransportError::Kind::Auth},
      {AuthError::not_authenticated("a1"), gmail::TransportError::Kind::Auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    auto e = gmail::token_acquisition_error(c.error);
    EXPECT_EQ(e.kind, c.kind);
    const std::string prefix =
        c.kind == gmail::TransportError::Kind::Network
            ? "could not reach the sign-in server to refresh the access token: "
            : "token acquisition failed: ";
    EXPECT_EQ(e.text, prefix + c.error.text());
  }
}

// An oauth failure can look expired in several ways: by the code `invalid_grant`, by a code that
// contains the word, or by a description that has it in any case. `bad_token` gets the prefix only
// through its description, `token_expired_x` only through its code.
TEST(TokenErrors, GraphSideMarksExpiredLookingFailures) {
  using auth::AuthError;
  struct Case {
    AuthError error;
    std::string want;
  } cases[] = {
      {AuthError::not_authenticated("acct"),
       "token expired or invalid: not authenticated \u2014 acct"},
      {AuthError::refresh("boom"), "token expired or invalid: refresh failed \u2014 boom"},
      {AuthError::oauth("invalid_grant", "whatever"),
       "token expired or invalid: oauth invalid_grant: whatever"},
      {AuthError::oauth("bad_token", "The token has EXPIRED"),
       "token expired or invalid: oauth bad_token: The token has EXPIRED"},
      {AuthError::oauth("token_expired_x", ""),
       "token expired or invalid: oauth token_expired_x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto e = graph::map_token_auth_error(c.error);
    EXPECT_EQ(e.kind, graph::TransportError::Kind::Auth);
    EXPECT_EQ(e.text, c.want);
  }
  // Neither the code nor the description speaks of expiry here, so the general prefix is used.
  const auto other = AuthError::oauth("access_denied", "user said no");
  EXPECT_EQ(graph::map_token_auth_error(other).text, "token acquisition failed: " + other.text());
}

// ---- token-sourced wrappers ----

struct FakeTokens final : auth::AccessTokenSource {
  // Scripted answers, used from the front; once they run out, each request for a token gets "tok".
  std::deque<Result<std::string, auth::AuthError>> answers;
  int asked = 0;
  int invalidated = 0;
  // The recording transport writes to this log too, which lets a test check the order of token,
  // send and invalidation.
  std::vector<std::string> log;
  asio::awaitable<Result<std::string, auth::AuthError>> current_access_token() override {
    ++asked;
    log.push_back("token");
    if (answers.empty()) co_return std::string("tok");
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  asio::awaitable<void> invalidate_access_token() override {
    ++invalidated;
    log.push_back("invalidate");
    co_return;
  }
};

// Keeps each request it is given and replies with the same `answer` until a test changes it.
// `Side` supplies the request and response types, so one recorder serves both families.
template <class Side>
struct Recorder final : Side::HttpTransport {
  using Req = typename Side::HttpRequest;
  using Resp = typename Side::HttpResponse;
  std::vector<Req> sent;
  Resp answer{"body", "7", 200};
  // Set only where the order of calls is tested; when null, `send` logs nothing.
  std::shared_ptr<FakeTokens> tokens;
  typename Side::template TransportOp<Resp> send(Req r) override {
    sent.push_back(std::move(r));
    if (tokens) tokens->log.push_back("send");
    co_return answer;
  }
};

// A namespace cannot be a template argument, so these two structs carry each side's types into
// `Recorder`.
struct GmailSide {
  using HttpTransport = gmail::HttpTransport;
  using HttpRequest = gmail::HttpRequest;
  using HttpResponse = gmail::HttpResponse;
  template <class T>
  using TransportOp = gmail::TransportOp<T>;
};
struct GraphSide {
  using HttpTransport = graph::HttpTransport;
  using HttpRequest = graph::HttpRequest;
  using HttpResponse = graph::HttpResponse;
  template <class T>
  using TransportOp = graph::TransportOp<T>;
};

// Runs one operation to completion on an io_context of its own, so that no pending work passes
// from one call to the next and the tests can stay ordinary functions.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  return std::move(**out);
}

// After a 401 the wrapper drops the token but does not repeat the request: the caller gets the 401
// answer as it came, Retry-After value included.
TEST(TokenSourcedTransport, GmailPutsTheTokenInAndDropsItOnceAfter401) {
  auto tokens = std::make_shared<FakeTokens>();
  auto inner = std::make_shared<Recorder<GmailSide>>();
  inner->tokens = tokens;
  inner->answer = {"denied", "30", 401};
  gmail::TokenSourcedTransport t(tokens, inner);
  auto req = gmail::HttpRequest::get("https://x/a");
  // A bearer already in the request must be overwritten by the one from the token source.
  req.bearer = "caller-set";
  auto r = run(t.send(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (gmail::HttpResponse{"denied", "30", 401}));
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_EQ(inner->sent[0].bearer, "tok");
  // The token is dropped only after the request that used it has been sent.
  EXPECT_EQ(tokens->log, (std::vector<std::string>{"token", "send", "invalidate"}));

  // Only a 401 speaks against the token itself. A 403 may be a quota refusal, which a new token
  // would not cure, so the token stays.
  for (std::uint16_t status : {403, 500, 200}) {
    tokens->log.clear();
    inner->answer.status = status;
    ASSERT_TRUE(run(t.send(gmail::HttpRequest::get("https://x/a"))));
    EXPECT_EQ(tokens->log, (std::vector<std::string>{"token", "send"})) << status;
  }
}

// Both failures must stop before the inner transport: an empty token is refused as `Auth` instead
// of going out as an anonymous request, and an unreachable sign-in server keeps its `Network`
// kind.
TEST(TokenSourcedTransport, GmailNeverSendsWithoutAToken) {
  auto tokens = std::make_shared<FakeTokens>();
  auto inner = std::make_shared<Recorder<GmailSide>>();
  gmail::TokenSourcedTransport t(tokens, inner);
  // A successful result that holds an empty string, so this takes a different path from the error
  // queued further down.
  tokens->answers.push_back(std::string());
  auto empty = run(t.send(gmail::HttpRequest::get("https://x/a")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), gmail::TransportError::auth(
                               "token source returned an empty access token (fail-closed)"));
  tokens->answers.push_back(fail(auth::AuthError::http("down")));
  auto unreachable = run(t.send(gmail::HttpRequest::get("https://x/a")));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, gmail::TransportError::Kind::Network);
  EXPECT_TRUE(inner->sent.empty());
  // Refresh forwards to the inner transport without asking the token source.
  tokens->asked = 0;
  EXPECT_TRUE(run(t.refresh()));
  EXPECT_EQ(tokens->asked, 0);
}

// A request made with `without_auth` passes the token source by: no token is fetched, no bearer is
// added, and its 401 invalidates nothing, since no token was refused.
TEST(TokenSourcedTransport, GraphLeavesUnauthenticatedRequestsAlone) {
  auto tokens = std::make_shared<FakeTokens>();
  auto inner = std::make_shared<Recorder<GraphSide>>();
  inner->answer = {"", std::nullopt, 401};
  graph::TokenSourcedTransport t(tokens, inner);
  // Queued before the unauthenticated send, which must leave it in place; the authenticated
  // request after it is the one that receives this failure.
  tokens->answers.push_back(fail(auth::AuthError::refresh("broken")));
  auto req = graph::HttpRequest::make(HttpMethod::Put, "https://upload/x").without_auth();
  auto r = run(t.send(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(tokens->asked, 0);
  EXPECT_EQ(tokens->invalidated, 0);
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_FALSE(inner->sent[0].bearer);

  // An authenticated request: the failing source is reported, nothing is sent.
  auto refused = run(t.send(graph::HttpRequest::make(HttpMethod::Get, "https://g/me")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "token expired or invalid: refresh failed \u2014 broken");
  EXPECT_EQ(inner->sent.size(), 1u);

  // 401 on an authenticated request invalidates once; refresh asks the source.
  auto again = run(t.send(graph::HttpRequest::make(HttpMethod::Get, "https://g/me")));
  ASSERT_TRUE(again);
  // The failure was used up by the request before, so this one goes out with "tok", and the
  // recorder still answers 401.
  EXPECT_EQ(tokens->invalidated, 1);
  EXPECT_EQ(inner->sent.back().bearer, "tok");
  tokens->answers.push_back(std::string());
  auto refresh = run(t.refresh());
  ASSERT_FALSE(refresh);
  // An empty token gets the expired prefix here, while the Gmail side reports the same refusal
  // without it.
  EXPECT_EQ(refresh.error().text,
            "token expired or invalid: token source returned an empty access token (fail-closed)");
}

}  // namespace
}  // namespace orlin::rest
