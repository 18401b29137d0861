/*
 * Checks the broker's helpers, the host token fetcher and the host token store against a host
 * played by the test itself. Each fixture starts operations on its own io_context, records the
 * emitted events and uses a manual clock, so a timeout happens only when a test advances the time.
 * The usual order is start, inspect the event for its request id, resolve with that id, then
 * settle to collect the result.
 */
#include "auth/token_broker.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "auth/host_token_store.h"
#include "testing/async.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The emitter captures this, so the object must stay in place and outlive every fetcher or store
// that holds the callback.
struct Events {
  std::vector<core::EngineEvent> list;
  EmitEvent emitter() {
    return [this](core::EngineEvent e) { list.push_back(std::move(e)); };
  }
};

TEST(ProvideOutcome, TokenOrReason) {
  using K = ProvideOutcome::Kind;
  using O = std::optional<std::string>;
  // The rows cover both sides of each choice: a usable token wins over an error and keeps its
  // padding, while a blank or absent one takes the error if there is one, even an empty error, and
  // otherwise the default reason.
  struct Case {
    O token, error;
    ProvideOutcome out;
  } cases[] = {
      {" t1 ", O("x"), {K::Token, " t1 "}},
      {"t1", std::nullopt, {K::Token, "t1"}},
      {"   ", std::nullopt, {K::Refused, "empty_token"}},
      {"   ", O(""), {K::Refused, ""}},
      {"", O("denied"), {K::Refused, "denied"}},
      {std::nullopt, std::nullopt, {K::Refused, "no_token"}},
      {std::nullopt, O("denied"), {K::Refused, "denied"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provide_outcome(c.token, c.error), c.out);
  }
}

// 15s and 60s take the whole-second branch, 1500ms the fractional one, and 250ms, being under a
// second, the millisecond one.
TEST(CompactDuration, Forms) {
  EXPECT_EQ(compact_duration(15s), "15s");
  EXPECT_EQ(compact_duration(60s), "60s");
  EXPECT_EQ(compact_duration(1500ms), "1.5s");
  EXPECT_EQ(compact_duration(250ms), "250ms");
}

// The clock is declared before the registry because the registry's initializer binds a reference
// to it.
struct BrokerFixture {
  asio::io_context ctx;
  core::ManualClock clock;
  std::shared_ptr<TokenBrokerRegistry> registry = TokenBrokerRegistry::make(clock);
  Events events;

  core::JoinHandle<Result<BrokeredToken, AuthError>> fetch(const std::string& account) {
    auto f = registry->fetcher(account, events.emitter());
    // The coroutine keeps the fetcher alive, as the token source that owns it does.
    auto h = core::spawn(ctx.get_executor(),
                         [](std::shared_ptr<HostTokenFetcher> f)
                             -> asio::awaitable<Result<BrokeredToken, AuthError>> {
                           // The fetcher arrives as a parameter because parameters live in the
                           // coroutine frame; a capture would die with the temporary lambda while
                           // the fetch is still suspended.
                           co_return co_await f->fetch_token();
                         }(f));
    // Runs the fetch up to its wait, so on return the slot is registered and the event is
    // recorded.
    testing::settle(ctx);
    return h;
  }
};

// Both accounts draw from the registry's single counter, so the first fetch gets id 0 and the
// second id 1.
TEST(HostTokenFetcher, AnswersByAccountAndRequestId) {
  BrokerFixture fx;
  auto a = fx.fetch("a");
  auto b = fx.fetch("b");
  ASSERT_EQ(fx.events.list.size(), 2u);
  EXPECT_EQ(fx.events.list[0], core::EngineEvent(core::engine_event::TokenRequest{{"a"}, 0}));
  EXPECT_EQ(fx.events.list[1], core::EngineEvent(core::engine_event::TokenRequest{{"b"}, 1}));
  // An answer naming the wrong account is dropped; the fetch keeps waiting.
  EXPECT_FALSE(fx.registry->resolve("b", 0, provide_outcome(" tok ", std::nullopt)));
  testing::settle(fx.ctx);
  EXPECT_FALSE(a.try_join());
  EXPECT_TRUE(fx.registry->resolve("a", 0, provide_outcome(" tok ", std::nullopt)));
  // The first answer removed the entry, so the same key no longer matches, even before the fetch
  // has resumed.
  EXPECT_FALSE(
      fx.registry->resolve("a", 0, provide_outcome("again", std::nullopt)));  // second answer
  auto got = testing::settle(fx.ctx, a);
  // The outer layers come from settling and joining; the innermost is the fetch's own Result.
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ((**got)->access_token, " tok ");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(fx.clock.wall_now());
  // The clock has not been advanced, so its present time is also the time the token was received.
  EXPECT_EQ((**got)->expires_at, now + 3000s);

  // A blank token is delivered like any other answer, hence true; the refusal shows only in the
  // fetch's result.
  EXPECT_TRUE(fx.registry->resolve("b", 1, provide_outcome("   ", std::nullopt)));
  auto refused = testing::settle(fx.ctx, b);
  ASSERT_TRUE(refused && *refused && !**refused);
  EXPECT_EQ((**refused).error().text(),
            "not authenticated \u2014 no token in store for account 'host could not broker a token "
            "for b: empty_token'");
}

TEST(HostTokenFetcher, TimesOutAfterFifteenSecondsAndDropsTheLateAnswer) {
  BrokerFixture fx;
  auto a = fx.fetch("acc");
  // At 14 s the fetch must still be pending; one more second reaches the limit of 15 s exactly,
  // and that is enough to end it.
  fx.clock.advance(14s);
  testing::settle(fx.ctx);
  EXPECT_FALSE(a.try_join());
  fx.clock.advance(1s);
  auto got = testing::settle(fx.ctx, a);
  ASSERT_TRUE(got && *got && !**got);
  EXPECT_EQ((**got).error().kind, AuthErrorKind::NotAuthenticated);
  EXPECT_EQ((**got).error().a, "timed out waiting 15s for a brokered token for acc (fail-closed)");
  // The timeout discarded the entry, so the late answer reports that nobody received it.
  EXPECT_FALSE(fx.registry->resolve("acc", 0, provide_outcome("late", std::nullopt)));
}

// Aborting the task leaves nobody to receive the answer, so resolve must return false and not
// claim a delivery.
TEST(HostTokenFetcher, AbandonedFetchLeavesNoWaiter) {
  BrokerFixture fx;
  auto a = fx.fetch("acc");
  a.abort();
  testing::settle(fx.ctx);
  EXPECT_FALSE(fx.registry->resolve("acc", 0, provide_outcome("t", std::nullopt)));
}

// Members are declared in the order they depend on each other: the registry needs the clock, and
// the store needs the registry and the events.
struct VaultFixture {
  asio::io_context ctx;
  core::ManualClock clock;
  std::shared_ptr<OAuthTokenStoreRegistry> registry = OAuthTokenStoreRegistry::make(clock);
  Events events;
  std::shared_ptr<HostTokenStore> store = registry->store(events.emitter());

  // Starts any store operation and runs it until it finishes or waits for the host, so try_join
  // right afterwards tells which of the two happened.
  template <class T>
  core::JoinHandle<T> start(asio::awaitable<T> op) {
    auto h = core::spawn(ctx.get_executor(), std::move(op));
    testing::settle(ctx);
    return h;
  }
};

// Builds the tokens as the host sends them. The expiry stays a plain string so that a test can
// pass one that is not a date.
core::OAuthTokensWire wire(std::string access, std::string expires_at) {
  core::OAuthTokensWire w;
  w.access_token = core::Secret(std::move(access));
  w.expires_at = std::move(expires_at);
  w.scopes = {"s"};
  return w;
}

TEST(HostTokenStore, ReadsThroughTheHostAndCaches) {
  VaultFixture fx;
  auto first = fx.start(fx.store->get("a"));
  ASSERT_EQ(fx.events.list.size(), 1u);
  EXPECT_EQ(fx.events.list[0],
            core::EngineEvent(core::engine_event::RequestStoredOAuthTokens{{"a"}, 0}));
  // 12:00 at +02:00 is 10:00 UTC, which is the form the check below expects.
  EXPECT_TRUE(fx.registry->resolve("a", 0, wire("at", "2026-03-01T12:00:00+02:00"), false));
  auto got = testing::settle(fx.ctx, first);
  ASSERT_TRUE(got && *got && **got && ***got);
  EXPECT_EQ((***got)->access_token, "at");
  EXPECT_EQ(core::json::format_rfc3339_auto((***got)->expires_at), "2026-03-01T10:00:00Z");
  // Served from the cache now; get_durable still asks.
  auto cached = fx.start(fx.store->get("a"));
  EXPECT_TRUE(cached.try_join());
  EXPECT_EQ(fx.events.list.size(), 1u);
  // The cache is filled by now, so a second event with id 1 proves that this read goes past it.
  auto durable = fx.start(fx.store->get_durable("a"));
  ASSERT_EQ(fx.events.list.size(), 2u);
  EXPECT_EQ(fx.events.list[1],
            core::EngineEvent(core::engine_event::RequestStoredOAuthTokens{{"a"}, 1}));
  // An answer without tokens is a successful read that found nothing: the Result holds a value,
  // and the optional inside it is empty.
  EXPECT_TRUE(fx.registry->resolve("a", 1, std::nullopt, false));
  auto none = testing::settle(fx.ctx, durable);
  ASSERT_TRUE(none && *none && **none);
  EXPECT_FALSE(***none);
}

TEST(HostTokenStore, ReadFailuresAndExpiryThatDoesNotParse) {
  VaultFixture fx;
  auto errored = fx.start(fx.store->get("a"));
  // The last argument marks the read as failed and outweighs the tokens sent along with it, which
  // are neither returned nor cached.
  EXPECT_TRUE(fx.registry->resolve("a", 0, wire("at", "2026-03-01T10:00:00Z"), true));
  auto e = testing::settle(fx.ctx, errored);
  ASSERT_TRUE(e && *e && !**e);
  EXPECT_EQ((**e).error().text(), "keychain error: host token vault read failed");

  auto timed = fx.start(fx.store->get("a"));  // nothing was cached
  EXPECT_EQ(fx.events.list.size(), 2u);
  // The vault read gives up within 10 s, sooner than the 15 s of the token broker.
  fx.clock.advance(10s);
  auto t = testing::settle(fx.ctx, timed);
  ASSERT_TRUE(t && *t && !**t);
  EXPECT_EQ((**t).error().text(), "keychain error: host token vault read timed out");
  EXPECT_FALSE(fx.registry->resolve("a", 1, wire("late", "x"), false));

  auto odd = fx.start(fx.store->get("a"));
  // The failed read and the timed-out read used ids 0 and 1, so this third one waits under 2.
  EXPECT_TRUE(fx.registry->resolve("a", 2, wire("at", "whenever"), false));
  auto o = testing::settle(fx.ctx, odd);
  ASSERT_TRUE(o && *o && **o && ***o);
  // An expiry that does not parse does not fail the read; the clock's present time takes its
  // place.
  EXPECT_EQ((***o)->expires_at,
            std::chrono::time_point_cast<std::chrono::nanoseconds>(fx.clock.wall_now()));
}

TEST(HostTokenStore, PutEmitsAndServesRemoveForgets) {
  VaultFixture fx;
  const SysNanos at = *parse_rfc3339("2026-03-01T12:00:00.500Z");
  OAuthTokens t{"at", "rt", at, {"s"}, std::nullopt, std::nullopt};
  // No answer is resolved for the put, yet the get below is served without a new event, so the
  // value comes from the cache.
  auto put = fx.start(fx.store->put("a", t));
  ASSERT_EQ(fx.events.list.size(), 1u);
  const auto* persisted = std::get_if<core::engine_event::PersistOAuthTokens>(&fx.events.list[0]);
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->account_id.text, "a");
  // The emitted expiry keeps the half second as three digits and writes UTC as +00:00, not Z.
  EXPECT_EQ(persisted->tokens.expires_at, "2026-03-01T12:00:00.500+00:00");
  EXPECT_EQ(persisted->tokens.refresh_token->expose(), "rt");
  auto got = fx.start(fx.store->get("a"));
  EXPECT_EQ(fx.events.list.size(), 1u);
  auto g = got.try_join();
  ASSERT_TRUE(g && *g && **g && ***g);
  EXPECT_EQ(***g, t);
  // The count of 2 after the next get also shows that remove emits nothing: one event is from the
  // put, the other from that get.
  fx.start(fx.store->remove("a"));
  auto after = fx.start(fx.store->get("a"));
  EXPECT_EQ(fx.events.list.size(), 2u);  // asks the host again
  fx.registry->resolve("a", 0, std::nullopt, false);
  testing::settle(fx.ctx);
}

}  // namespace
}  // namespace orlin::auth
