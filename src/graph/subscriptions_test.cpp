/*
 * Exercises the Graph push-subscription code at two levels: the free helpers that check and parse
 * values are called directly, while registering and stopping go through a backend built by a Rig.
 * In the backend tests a scripted transport supplies the answers, by a route function or a queue,
 * and logs the requests. The tests then compare that log with the expected sequence as well as the
 * returned grant or error, so an extra, missing or reordered request fails a test even when the
 * result looks right.
 */
#include "graph/subscriptions.h"

#include <gtest/gtest.h>

#include "graph/backend.h"
#include "graph/backend_test_support.h"

namespace orlin::graph {
namespace {

using core::ProviderError;
using test::ok;
using test::Rig;
using test::run;
using test::status;

const std::string kService = "https://graph.microsoft.com/v1.0";
const std::string kCallback = "https://relay.example/hook/graph?s=1";
const std::string kState = "relay-secret";
const std::string kExpiry = "2030-01-01T00:00:00Z";

// The JSON is joined from raw text without escaping, so arguments must hold no quotes or
// backslashes. The defaults describe a subscription that fits bootstrap(); a test overrides just
// the part it wants to differ, and a nullopt state leaves the clientState member out altogether.
std::string sub_json(std::string id, std::string resource = "me/messages",
                     std::string url = kCallback, std::optional<std::string> state = kState) {
  std::string out = R"({"id":")" + id + R"(","resource":")" + resource +
                    R"(","notificationUrl":")" + url + R"(","expirationDateTime":")" + kExpiry +
                    R"(")";
  if (state) out += R"(,"clientState":")" + *state + R"(")";
  return out + "}";
}

PushBootstrap bootstrap(std::optional<std::string> id = std::nullopt) {
  return PushBootstrap{kCallback, kState, std::move(id)};
}

// Flattens the log to "METHOD url" strings in the order sent, so that one comparison covers the
// methods, the targets and their order.
std::vector<std::string> calls(const test::RouteTransport& t) {
  std::vector<std::string> out;
  for (const auto& r : t.log) out.push_back(std::string(rest::method_word(r.method)) + " " + r.url);
  return out;
}

TEST(GraphSubscriptionHelpers, RootsAndResources) {
  EXPECT_EQ(*graph_root("https://g/v1.0/me"), "https://g/v1.0");
  EXPECT_EQ(*subscription_resource("https://g/v1.0/me"), "me/messages");
  EXPECT_EQ(*subscription_resource("https://g/v1.0/users/team%40x.org"),
            "users/team%40x.org/messages");
  // In turn: an empty user, a segment too many after the user, and no mailbox part at all.
  for (const char* bad : {"https://g/v1.0/users/", "https://g/v1.0/users/a/b", "https://g/v1.0"}) {
    auto r = graph_root(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().detail(), "invalid Graph mailbox API base");
  }
}

TEST(GraphSubscriptionHelpers, NotificationUrlAndIds) {
  for (const char* good : {"https://relay.example/h?x=1", "https://relay.example"}) {
    EXPECT_TRUE(validate_notification_url(good)) << good;
  }
  for (const char* bad :
       {"http://relay.example/h", "https://u@relay.example/h", "https://relay.example/h#f",
        "https://relay.example/a b", "https://relay.example?x=1", "https:///h"}) {
    EXPECT_FALSE(validate_notification_url(bad)) << bad;
  }
  EXPECT_TRUE(validate_subscription_id("aB-9_"));
  EXPECT_FALSE(validate_subscription_id("a/b"));
  EXPECT_FALSE(validate_subscription_id(""));
  // Two empty states are equal as text but must not match, or a missing secret would be accepted
  // as proof. The next two cases differ in length alone and in the last character alone.
  EXPECT_FALSE(client_state_matches("", ""));
  EXPECT_FALSE(client_state_matches("abc", "abcd"));
  EXPECT_FALSE(client_state_matches("abc", "abd"));
  EXPECT_TRUE(client_state_matches("abc", "abc"));
}

TEST(GraphSubscriptionHelpers, ParseAndLifetime) {
  // The JSON parse is dereferenced unchecked, so the texts below must be valid JSON; the errors
  // under test come from parse_subscription.
  auto parse = [](std::string_view text) { return parse_subscription(*core::json::parse(text)); };
  EXPECT_EQ(parse(R"({"expirationDateTime":"2030-01-01T00:00:00Z"})").error().detail(),
            "subscription response missing id");
  EXPECT_EQ(parse(R"({"id":"a"})").error().detail(),
            "subscription response missing expirationDateTime");
  EXPECT_TRUE(parse(R"({"id":"a","expirationDateTime":"soon"})")
                  .error()
                  .detail()
                  .starts_with("subscription expirationDateTime unparseable: "));
  EXPECT_EQ(parse(R"({"id":"a b","expirationDateTime":"2030-01-01T00:00:00Z"})").error().detail(),
            "invalid Graph subscription id");
  // An empty clientState reads as absent, not as a state that happens to be empty.
  auto s = parse(R"({"id":"a","expirationDateTime":"2030-01-01T00:00:00Z","clientState":""})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->client_state);

  const core::Instant now{};
  using std::chrono::minutes;
  // Lifetimes are given in seconds and come out in whole minutes: 603,900 s is exactly 10,065
  // minutes, 59 s is raised to 1 minute, and 10,000,000 s (over 166,000 minutes) is cut to 10,080,
  // which is seven days. Zero is refused, not raised.
  EXPECT_EQ(*subscription_expiration(now, 603'900), now + minutes(10'065));
  EXPECT_EQ(*subscription_expiration(now, 59), now + minutes(1));
  EXPECT_EQ(*subscription_expiration(now, 10'000'000), now + minutes(10'080));
  EXPECT_FALSE(subscription_expiration(now, 0));
  EXPECT_EQ(format_utc_millis(core::Instant(std::chrono::milliseconds(1'714'564'800'250))),
            "2024-05-01T12:00:00.250Z");
}

TEST(GraphSubscriptions, VanishedSubscriptionIsCreatedAgain) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    if (r.method == rest::HttpMethod::Patch) return status(404);
    if (r.method == rest::HttpMethod::Get) return ok(R"({"value":[]})");
    return ok(sub_json("new1"));
  };
  // Both the bootstrap and the stored grant name a subscription. The stored id "old1" is the one
  // renewed; "relay-known" is not requested even after the 404, which leads to the inventory and
  // then to creation.
  auto grant =
      run(rig.backend->register_push(bootstrap("relay-known"), PushGrant{"old1", kState, 0, 0}, 0));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->id, "new1");
  EXPECT_EQ(grant->client_state, kState);
  // Renewal falls due 12 hours before expiry: 12 * 3,600 * 1,000 = 43,200,000 ms.
  EXPECT_EQ(grant->expires_at_ms - grant->renew_at_ms, 43'200'000);
  EXPECT_EQ(calls(*rig.transport),
            (std::vector<std::string>{"PATCH " + kService + "/subscriptions/old1",
                                      "GET " + kService + "/subscriptions",
                                      "POST " + kService + "/subscriptions"}));
  // Index 2 is the POST, after the PATCH and the GET. The expiry it asks for is 10,065 minutes
  // from the rig's clock, 15 minutes under the 10,080 cap.
  const auto& body = *rig.transport->log[2].json_body;
  const auto when = core::Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        rig.clock.wall_now().time_since_epoch())) +
                    std::chrono::minutes(10'065);
  // Comparing the serialized text pins the member order too, so reordering the body's fields
  // breaks this test.
  EXPECT_EQ(core::json::to_text(body),
            R"({"changeType":"created,updated,deleted","notificationUrl":")" + kCallback +
                R"(","lifecycleNotificationUrl":")" + kCallback +
                R"(","resource":"me/messages","expirationDateTime":")" + format_utc_millis(when) +
                R"(","clientState":")" + kState + R"("})");
}

TEST(GraphSubscriptions, MatchingSubscriptionIsRenewedNotDuplicated) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    if (r.method == rest::HttpMethod::Get) {
      // The first entry has the right resource but another callback, so it is passed over. The
      // second is adopted although its resource differs in letter case and it lists no
      // clientState.
      return ok(R"({"value":[)" + sub_json("other", "me/messages", "https://elsewhere/h") + "," +
                sub_json("mine", "Me/Messages", kCallback, std::nullopt) + "]}");
    }
    // A POST would get this same answer, so the grant alone cannot show that nothing was created;
    // the call list below does.
    return ok(sub_json("mine"));
  };
  auto grant = run(rig.backend->register_push(bootstrap(), std::nullopt, 0));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->id, "mine");
  EXPECT_EQ(calls(*rig.transport),
            (std::vector<std::string>{"GET " + kService + "/subscriptions",
                                      "PATCH " + kService + "/subscriptions/mine"}));
}

TEST(GraphSubscriptions, Refusals) {
  struct Case {
    PushBootstrap boot;
    // Answers the GET, while created answers the other methods. Both stay empty where the
    // bootstrap itself is what gets refused.
    std::string inventory;
    std::string created;
    std::string text;
  };
  // Some edges: 129 characters is one over the limit, a nextLink counts as pagination even when
  // null, and two matching subscriptions are an error instead of a choice between them. The last
  // two cases get as far as creation and fail on what the answer says.
  std::vector<Case> cases = {
      {PushBootstrap{std::nullopt, kState, std::nullopt}, "", "",
       "relay did not provision a Graph callback"},
      {PushBootstrap{kCallback, std::nullopt, std::nullopt}, "", "",
       "relay did not provision clientState"},
      {PushBootstrap{kCallback, "", std::nullopt}, "", "", "missing Graph clientState"},
      {PushBootstrap{kCallback, std::string(129, 's'), std::nullopt}, R"({"value":[]})", "",
       "push subscription refused: clientState must be 1..=128 chars"},
      {PushBootstrap{"http://relay.example/h", kState, std::nullopt}, "", "",
       "Graph notification URL must be absolute HTTPS without userinfo/fragment"},
      {bootstrap(), R"({"value":[],"@odata.nextLink":null})", "",
       "cannot reconcile a paginated Graph subscription inventory"},
      {bootstrap(), R"({"value":{}})", "", "Graph subscription inventory missing value"},
      {bootstrap(),
       R"({"value":[)" + sub_json("a", "me/messages", kCallback, "other-secret") + "]}", "",
       "Graph push registration clientState mismatch"},
      {bootstrap(), R"({"value":[)" + sub_json("a") + "," + sub_json("b") + "]}", "",
       "duplicate Graph push registrations require cleanup"},
      {bootstrap(), R"({"value":[]})", sub_json("n", "me/messages", kCallback, std::nullopt),
       "Graph returned mismatched clientState"},
      {bootstrap(), R"({"value":[]})", sub_json("n", "me/messages", "https://relay.example/other"),
       "Graph grant points at a different callback"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.transport->route = [&](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      return ok(r.method == rest::HttpMethod::Get ? c.inventory : c.created);
    };
    auto r = run(rig.backend->register_push(c.boot, std::nullopt, 0));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().detail(), c.text);
    // No refusal removes or changes a subscription.
    for (const auto& req : rig.transport->log) {
      // POST is left out of these checks because the last two cases do create. The subscription
      // they are refused over is not deleted either.
      EXPECT_NE(req.method, rest::HttpMethod::Delete);
      EXPECT_NE(req.method, rest::HttpMethod::Patch);
    }
  }
}

TEST(GraphSubscriptions, CreationIsSentOnce) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    if (r.method == rest::HttpMethod::Get) return ok(R"({"value":[]})");
    // An indeterminate failure leaves open whether the POST took effect, so sending it again could
    // make a second subscription. Two logged requests (GET, POST) and no recorded waits show that
    // there was no retry.
    return fail(rest::graph::TransportError::indeterminate("connection reset after the head"));
  };
  auto r = run(rig.backend->register_push(bootstrap(), std::nullopt, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Network);
  EXPECT_EQ(rig.transport->log.size(), 2u);
  EXPECT_TRUE(rig.sleeper->waits.empty());
}

TEST(GraphSubscriptions, RenewalMustAnswerTheSameSubscription) {
  Rig rig;
  // Answers the first request, the renewal of "mine", with another id; a successful status is not
  // enough to accept the grant.
  rig.transport->queued.push_back(ok(sub_json("someone-else")));
  auto r = run(rig.backend->register_push(bootstrap("mine"), std::nullopt, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Graph returned a different subscription id");
}

TEST(GraphSubscriptions, StopStatuses) {
  struct Case {
    std::uint16_t status;
    // No kind means that the stop must succeed. A 404 counts as success because the subscription
    // is already gone, whereas a 200 is an error: a successful status other than 204 is not taken
    // as a deletion.
    std::optional<ProviderError::Kind> kind;
    std::string text;
  } cases[] = {{204, std::nullopt, ""},
               {404, std::nullopt, ""},
               {401, ProviderError::Kind::Auth, "Graph returned 401"},
               {200, ProviderError::Kind::Remote, "Graph subscription delete HTTP 200"},
               {403, ProviderError::Kind::Remote, "Graph subscription delete HTTP 403"}};
  for (const auto& c : cases) {
    Rig rig;
    rig.transport->queued.push_back(status(c.status));
    auto r = run(rig.backend->stop_push(PushGrant{"sub1", kState, 0, 0}));
    EXPECT_EQ(calls(*rig.transport),
              std::vector<std::string>{"DELETE " + kService + "/subscriptions/sub1"});
    if (!c.kind) {
      EXPECT_TRUE(r) << c.status;
      continue;
    }
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().detail(), c.text);
  }
  // The id becomes part of the request path, so "../x" must be refused before anything is sent,
  // which the empty log confirms.
  Rig bad;
  EXPECT_EQ(run(bad.backend->stop_push(PushGrant{"../x", kState, 0, 0})).error().detail(),
            "invalid Graph subscription id");
  EXPECT_TRUE(bad.transport->log.empty());
}

}  // namespace
}  // namespace orlin::graph
