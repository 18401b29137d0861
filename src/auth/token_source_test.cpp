/*
 * Tests both token sources for when they renew, what they write back and how they fail. Most tests
 * build a Fixture, which joins an in-memory store, a scripted token endpoint, a manual clock and
 * shared refresh locks on one io_context; the test queues answers, runs a call and then inspects
 * the recorded forms and puts. The concurrency tests hold the endpoint's answer back, so that a
 * second task can be observed waiting on the account's lock. The last test replaces the scripted
 * endpoint with a real client talking to a local HTTPS server.
 */
#include "auth/token_source.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/async.h"
#include "testing/net_peers.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An in-memory token store that records its puts.
class MemoryStore final : public TokenStore {
 public:
  asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get(std::string account) override {
    // Lets a test tell a failed read, which is an error, from a missing record, which is a
    // successful empty optional.
    if (fail_reads) co_return fail(AuthError::keychain("read failed"));
    auto it = map.find(account);
    if (it == map.end()) co_return std::optional<OAuthTokens>{};
    co_return std::optional<OAuthTokens>(it->second);
  }
  asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get_durable(
      std::string account) override {
    co_return co_await get(std::move(account));
  }
  asio::awaitable<void> put(std::string account, OAuthTokens tokens) override {
    // Keeps each written record in order, so a test can prove that nothing was stored as well as
    // check the final state in map.
    puts.push_back(tokens);
    map[account] = std::move(tokens);
    co_return;
  }
  asio::awaitable<void> remove(std::string account) override {
    map.erase(account);
    co_return;
  }
  std::map<std::string, OAuthTokens> map;
  std::vector<OAuthTokens> puts;
  bool fail_reads = false;
};

// A token endpoint that records each form and answers from a queue; with `hold` set, each
// request waits until the test releases it.
class FakeEndpoint final : public TokenEndpointClient {
 public:
  // The gate buffers up to 64 releases, so release() may be called before the request reaches its
  // wait.
  explicit FakeEndpoint(asio::io_context& ctx)
      : gate_(core::make_channel<int>(ctx.get_executor(), 64)) {}
  asio::awaitable<Result<RawTokenResponse, AuthError>> post_form(
      std::string url, std::map<std::string, std::string> form) override {
    // Recorded before the wait, so a test can see that a request is in flight while its answer is
    // still held back.
    urls.push_back(url);
    forms.push_back(form);
    if (hold) (void)co_await gate_.receiver.recv();
    // An unplanned request gets an error instead of hanging, so it shows up as a failed call.
    if (answers.empty()) co_return fail(AuthError::http("no answer"));
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  asio::awaitable<Result<core::json::Value, AuthError>> get_json_bearer(std::string,
                                                                        std::string) override {
    co_return fail(AuthError::http("unused"));
  }
  void release() { (void)gate_.sender.try_send(1); }

  std::vector<std::string> urls;
  std::vector<std::map<std::string, std::string>> forms;
  std::deque<Result<RawTokenResponse, AuthError>> answers;
  bool hold = false;

 private:
  core::Channel<int> gate_;
};

// ctx is declared first and therefore destroyed last, after the endpoint's gate and the locks,
// which are bound to its executor.
struct Fixture {
  asio::io_context ctx;
  core::ManualClock clock;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>(ctx);
  std::shared_ptr<RefreshLocks> locks = std::make_shared<RefreshLocks>();
  std::optional<std::string> secret;

  SysNanos now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  }
  // Each call builds a new source over the same store, endpoint, locks and clock, as two users of
  // one account would have. The secret is read at this moment, so changing it affects only sources
  // built later.
  std::shared_ptr<TokenSource> source() {
    return std::make_shared<TokenSource>(
        "acc", RefreshConfig{"https://login.example/token", "cid", secret}, store, endpoint, locks,
        clock);
  }
  // Runs one call to completion and unwraps it. The source is passed as a parameter, not captured,
  // because parameters are kept in the coroutine frame while the temporary lambda is gone after
  // the full expression.
  Result<std::string, AuthError> current(std::shared_ptr<AccessTokenSource> s) {
    auto out = testing::run_now(ctx,
                                [](std::shared_ptr<AccessTokenSource> src)
                                    -> asio::awaitable<Result<std::string, AuthError>> {
                                  co_return co_await src->current_access_token();
                                }(std::move(s)));
    // The two outer layers say whether the task finished; an AuthError from the source sits in the
    // inner one and is passed on unchanged.
    if (!out || !*out) return fail(AuthError::http("did not finish"));
    return std::move(**out);
  }
};

// Fills every field with a recognisable value, so comparing whole records reveals any field that a
// renewal loses.
OAuthTokens record(std::string access, SysNanos expires_at) {
  return OAuthTokens{std::move(access), "R1", expires_at, {"s1", "s2"}, "tid", "oid"};
}

// Pins the boundary of the margin. With 61 s left the test is now < now + 1 s, so A1 is served;
// with 60 s left it is now < now, so the token is renewed. The last case shows that an empty token
// is due despite its remaining hour.
TEST(TokenSource, RefreshesWithSixtySecondsLeftButNotSixtyOne) {
  struct Case {
    const char* name;
    std::string access;
    std::chrono::seconds left;
    bool refreshes;
  } cases[] = {
      {"61 s left", "A1", 61s, false},
      {"60 s left", "A1", 60s, true},
      {"expired", "A1", -5s, true},
      {"empty token an hour away", "", 3600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.store->map["acc"] = record(c.access, fx.now() + c.left);
    // Queued even where no refresh is expected, so a needless one would return A2 and fail the
    // comparison.
    fx.endpoint->answers.push_back(RawTokenResponse{"A2", std::nullopt, 3600, "ignored", "Bearer"});
    auto got = fx.current(fx.source());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.refreshes ? "A2" : "A1");
    EXPECT_EQ(fx.endpoint->forms.size(), c.refreshes ? 1u : 0u);
  }
}

TEST(TokenSource, RenewedRecordKeepsWhatTheAnswerLacks) {
  Fixture fx;
  // An expiry equal to now leaves 0 s, so the call must refresh.
  fx.store->map["acc"] = record("A1", fx.now());
  fx.endpoint->answers.push_back(
      RawTokenResponse{"A2", std::nullopt, 3600, std::nullopt, std::nullopt});
  ASSERT_EQ(*fx.current(fx.source()), "A2");
  EXPECT_EQ(fx.endpoint->urls, std::vector<std::string>{"https://login.example/token"});
  EXPECT_EQ(fx.endpoint->forms[0],
            (std::map<std::string, std::string>{
                {"grant_type", "refresh_token"}, {"refresh_token", "R1"}, {"client_id", "cid"}}));
  ASSERT_EQ(fx.store->puts.size(), 1u);
  // The token and expiry come from the answer; R1, the scopes and both ids come from the stored
  // record. The manual clock stands still, so the expiry is exactly now + 3600 s.
  EXPECT_EQ(fx.store->puts[0],
            (OAuthTokens{"A2", "R1", fx.now() + 3600s, {"s1", "s2"}, "tid", "oid"}));

  // A rotated refresh token replaces the stored one; the secret goes into the form.
  fx.secret = "sec";
  // Uses up the whole lifetime of A2, which makes the record due again.
  fx.clock.advance(3600s);
  // A lifetime of 60 s is already inside the margin, yet A3 is returned: a token just obtained is
  // not tested for freshness.
  fx.endpoint->answers.push_back(RawTokenResponse{"A3", "R2", 60, std::nullopt, std::nullopt});
  ASSERT_EQ(*fx.current(fx.source()), "A3");
  EXPECT_EQ(fx.endpoint->forms[1].at("client_secret"), "sec");
  EXPECT_EQ(fx.store->map["acc"].refresh_token, "R2");
}

// Every case must end in an error that names its cause, with no old token handed out.
TEST(TokenSource, FailuresAreClosed) {
  {
    Fixture fx;
    auto got = fx.current(fx.source());
    EXPECT_EQ(got.error().text(), "not authenticated \u2014 no token in store for account 'acc'");
    // Without a record there is no refresh token to send, so the endpoint must not be contacted.
    EXPECT_TRUE(fx.endpoint->forms.empty());
  }
  {
    Fixture fx;
    fx.store->fail_reads = true;
    EXPECT_EQ(fx.current(fx.source()).error().text(), "keychain error: read failed");
  }
  {
    Fixture fx;
    auto r = record("A1", fx.now());
    // The record is due but cannot be renewed, and do_refresh stops before it builds a form.
    r.refresh_token.reset();
    fx.store->map["acc"] = r;
    EXPECT_EQ(fx.current(fx.source()).error().text(),
              "refresh failed: no refresh_token stored \u2014 re-auth required");
  }
  {
    // A refused refresh stores nothing; the next call sends the same request again.
    Fixture fx;
    fx.store->map["acc"] = record("A1", fx.now());
    fx.endpoint->answers.push_back(fail(AuthError::oauth("invalid_grant", "expired")));
    EXPECT_EQ(fx.current(fx.source()).error().text(),
              "refresh failed: OAuth error response: invalid_grant \u2014 expired");
    EXPECT_TRUE(fx.store->puts.empty());
    fx.endpoint->answers.push_back(
        RawTokenResponse{"A2", std::nullopt, 3600, std::nullopt, std::nullopt});
    EXPECT_EQ(*fx.current(fx.source()), "A2");
    // Equal forms show that R1 was still in the store after the refusal.
    EXPECT_EQ(fx.endpoint->forms[0], fx.endpoint->forms[1]);
  }
}

TEST(TokenSource, InvalidateEmptiesTheStoredTokenOnly) {
  Fixture fx;
  fx.store->map["acc"] = record("A1", fx.now() + 3600s);
  auto src = fx.source();
  testing::run_now(fx.ctx, [](std::shared_ptr<TokenSource> s) -> asio::awaitable<void> {
    co_await s->invalidate_access_token();
  }(src));
  // The expiry is still an hour away, so the refresh that follows can only come from the empty
  // token.
  EXPECT_EQ(fx.store->map["acc"], record("", fx.now() + 3600s));
  fx.endpoint->answers.push_back(
      RawTokenResponse{"A2", std::nullopt, 3600, std::nullopt, std::nullopt});
  EXPECT_EQ(*fx.current(src), "A2");
}

TEST(TokenSource, InvalidateWaitsForARefreshInFlight) {
  // A 401 handled while another task refreshes: the invalidation must act on the renewed
  // record, never write back the one it would have read before the refresh stored R2.
  Fixture fx;
  OAuthTokens old = record("A1", fx.now());
  old.refresh_token = "R1";
  fx.store->map["acc"] = old;
  // Stops the refresh after its request is recorded and before its answer arrives, while it holds
  // the account's lock.
  fx.endpoint->hold = true;
  fx.endpoint->answers.push_back(RawTokenResponse{"A2", "R2", 3600, std::nullopt, std::nullopt});
  auto refresh = core::spawn(
      fx.ctx.get_executor(),
      [](std::shared_ptr<TokenSource> src) -> asio::awaitable<Result<std::string, AuthError>> {
        co_return co_await src->current_access_token();
      }(fx.source()));
  testing::settle(fx.ctx);
  // Confirms that the refresh is in flight before the invalidation starts; otherwise the test
  // would prove nothing about their order.
  ASSERT_EQ(fx.endpoint->forms.size(), 1u);
  auto invalidate = core::spawn(fx.ctx.get_executor(),
                                [](std::shared_ptr<TokenSource> src) -> asio::awaitable<void> {
                                  co_await src->invalidate_access_token();
                                }(fx.source()));
  testing::settle(fx.ctx);
  // The second source shares fx.locks, so its invalidation is still waiting for the lock.
  EXPECT_FALSE(invalidate.try_join());
  EXPECT_EQ(fx.store->map["acc"], old);
  fx.endpoint->release();
  testing::settle(fx.ctx);
  ASSERT_TRUE(refresh.try_join());
  ASSERT_TRUE(invalidate.try_join());
  // Both effects are visible in order: the refresh stored A2 with R2, then the invalidation
  // re-read that record and emptied only its access token.
  EXPECT_EQ(fx.store->map["acc"].access_token, "");
  EXPECT_EQ(fx.store->map["acc"].refresh_token, "R2");
}

TEST(TokenSource, ConcurrentCallersShareOneRefresh) {
  Fixture fx;
  fx.store->map["acc"] = record("A1", fx.now());
  fx.endpoint->hold = true;
  fx.endpoint->answers.push_back(RawTokenResponse{"A2", "R2", 3600, std::nullopt, std::nullopt});
  // A spare answer: if the second caller refreshed too, it would get A3 and the checks below would
  // fail.
  fx.endpoint->answers.push_back(RawTokenResponse{"A3", "R3", 3600, std::nullopt, std::nullopt});
  auto call = [&](std::shared_ptr<TokenSource> s) {
    return core::spawn(
        fx.ctx.get_executor(),
        [](std::shared_ptr<TokenSource> src) -> asio::awaitable<Result<std::string, AuthError>> {
          co_return co_await src->current_access_token();
        }(std::move(s)));
  };
  // Two sources of one account (mail provider and cloud push), called at once.
  auto first = call(fx.source());
  auto second = call(fx.source());
  testing::settle(fx.ctx);
  EXPECT_EQ(fx.endpoint->forms.size(), 1u);
  // Released twice so that a second request, if one were made, would finish and be counted instead
  // of leaving its task hanging.
  fx.endpoint->release();
  fx.endpoint->release();
  testing::settle(fx.ctx);
  auto a = first.try_join();
  auto b = second.try_join();
  // From the outside in, the layers are: task finished, join succeeded, token obtained.
  ASSERT_TRUE(a && *a && **a && b && *b && **b);
  EXPECT_EQ(***a, "A2");
  // The second caller got the lock after the put, re-read the record and found A2 with 3600 s
  // left, so it sent nothing.
  EXPECT_EQ(***b, "A2");
  EXPECT_EQ(fx.endpoint->forms.size(), 1u);
  EXPECT_EQ(fx.store->map["acc"].refresh_token, "R2");
}

TEST(TokenSource, StandaloneEndpoints) {
  // Google's endpoint is fixed, so a tenant given with it has no effect.
  EXPECT_EQ(standalone_token_endpoint(core::OAuthProvider::Google, "ignored"),
            "https://oauth2.googleapis.com/token");
  EXPECT_EQ(standalone_token_endpoint(core::OAuthProvider::M365, std::nullopt),
            "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(standalone_token_endpoint(core::OAuthProvider::M365, "contoso.example"),
            "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/token");
}

class FakeFetcher final : public TokenFetcher {
 public:
  asio::awaitable<Result<BrokeredToken, AuthError>> fetch_token() override {
    // Counted before the queue is looked at, so calls that fail are included.
    ++calls;
    if (answers.empty()) co_return fail(AuthError::not_authenticated("no answer"));
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  int calls = 0;
  std::deque<Result<BrokeredToken, AuthError>> answers;
};

// Follows one source through a cached answer, an invalidation, an expiry and two failed fetches.
TEST(BrokeredTokenSource, CachesUntilDueAndForgetsARefusedToken) {
  Fixture fx;
  auto fetcher = std::make_shared<FakeFetcher>();
  auto src = std::make_shared<BrokeredTokenSource>(fetcher, fx.clock);
  fetcher->answers.push_back(BrokeredToken{"B1", fx.now() + 3000s});
  fetcher->answers.push_back(BrokeredToken{"B2", fx.now() + 6000s});
  EXPECT_EQ(*fx.current(src), "B1");
  // B1 has 3000 s left, so the second call is served from the cache and the call count stays at 1.
  EXPECT_EQ(*fx.current(src), "B1");
  EXPECT_EQ(fetcher->calls, 1);
  // After a 401 the refused token is not sent again.
  testing::run_now(fx.ctx, [](std::shared_ptr<BrokeredTokenSource> s) -> asio::awaitable<void> {
    co_await s->invalidate_access_token();
  }(src));
  EXPECT_EQ(*fx.current(src), "B2");
  EXPECT_EQ(fetcher->calls, 2);
  // Leaves B2, which expires at 6000 s, with exactly 60 s: the first moment at which it is due.
  fx.clock.advance(6000s - 60s);
  // The expiry is fine but the token is empty, so only the check on the token itself can refuse
  // it.
  fetcher->answers.push_back(BrokeredToken{"", fx.now() + 3000s});
  EXPECT_EQ(fx.current(src).error().text(),
            "not authenticated \u2014 no token in store for account 'BrokeredTokenSource: fetcher "
            "returned an empty "
            "access token (fail-closed)'");
  // The queue is now empty, so this error shows that the host was asked again: neither the empty
  // token nor the expired B2 was served from the cache.
  EXPECT_EQ(fx.current(src).error().text(),
            "not authenticated \u2014 no token in store for account 'no answer'");
}

TEST(TokenSource, RefreshAfterAnUnauthorizedAnswerAgainstAnHttpsEndpoint) {
  asio::io_context ctx;  // outlives the source's refresh lock
  const auto pki = testing::TestPki::make("Refresh");
  testing::CertSpec spec;
  // The URL names the server by IP address, so the certificate has to list that address for the
  // host check to pass.
  spec.ip_addresses = {"127.0.0.1"};
  testing::FakeHttpsServer server(pki.leaf(spec), {pki.intermediate});
  // Without a Content-Length the body ends when the connection closes, as HTTP/1.1 defines.
  server.queue({"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"FRESH\",\"expires_in\":3600}"});
  AccountTrustWire w;
  // The client is given only the root; the server sends the intermediate along with its leaf to
  // complete the chain.
  w.custom_ca_pem = pki.root.pem();
  auto client =
      oauth_token_client(std::make_shared<const AccountTrust>(*AccountTrust::from_wire(w)));
  auto store = std::make_shared<MemoryStore>();
  // This source runs on the default real clock, so the expiry is based on the current time and not
  // on a manual clock.
  store->map["acc"] = record("STALE", utc_now() + 3600s);
  // Null locks make the source create its own set, which is enough for a single source.
  auto src = std::make_shared<TokenSource>(
      "acc",
      RefreshConfig{"https://127.0.0.1:" + std::to_string(server.port()) + "/token", "cid",
                    std::nullopt},
      store, client, nullptr);
  auto h =
      core::spawn(ctx.get_executor(),
                  [](std::shared_ptr<TokenSource> s) -> asio::awaitable<std::vector<std::string>> {
                    std::vector<std::string> sent;
                    // STALE has an hour left and is served without a request, which is why the
                    // server sees just one in the end.
                    sent.push_back(*co_await s->current_access_token());
                    // The server refused it with 401: invalidate, ask again, resend.
                    co_await s->invalidate_access_token();
                    sent.push_back(*co_await s->current_access_token());
                    co_return sent;
                  }(src));
  auto out = testing::drive(ctx, h);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, (std::vector<std::string>{"STALE", "FRESH"}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The fields appear in key order because the form is a std::map, and there is no client_secret
  // since the config has none.
  EXPECT_NE(server.requests()[0].find("client_id=cid&grant_type=refresh_token&refresh_token=R1"),
            std::string::npos);
  EXPECT_EQ(store->map["acc"].access_token, "FRESH");
}

}  // namespace
}  // namespace orlin::auth
