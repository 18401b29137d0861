/*
 * Checks what the relay client lets out and how it judges what comes back. The first tests call
 * the validators, the credential and the error texts directly. The fixture then runs real HTTPS
 * exchanges with a loopback service that answers from a queue, so a test queues a reply, makes a
 * call and compares the result. Refusals are proved by the service having seen no request, and the
 * time limit by a manual clock.
 */
#include "push/relay_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "push/test_support.h"
#include "testing/async.h"
#include "testing/https_service.h"

namespace orlin::push {
namespace {

using testing::ScriptedReply;

TEST(RelayOrigin, OnlySchemeAndAuthorityPass) {
  struct Case {
    const char* origin;
    bool valid;
  };
  // Each refused origin breaks one rule. A port and non-ASCII bytes pass, a bare trailing slash
  // already counts as a path, the scheme must be lower case, and the last pair sits on either side
  // of the 9 byte minimum.
  const Case kCases[] = {
      {"https://relay.example", true},
      {"https://relay.example:8443", true},
      {"https://r\xc3\xa9lais.example", true},
      {"https://relay.example/", false},
      {"https://relay.example/push", false},
      {"https://user@relay.example", false},
      {"https://relay.example?x=1", false},
      {"https://relay.example#top", false},
      {"https://relay\\example", false},
      {"https://relay example", false},
      {"https://relay\x7f.example", false},
      {"https://relay\t.example", false},
      {"HTTPS://relay.example", false},
      {"http://relay.example", false},
      {"https://", false},
      {"https://a", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(endpoint_valid(c.origin), c.valid);
  }
}

TEST(RelayIdentifier, LettersDigitsDashUnderscoreUpTo256) {
  // The lengths 256 and 257 lie on either side of the limit, and the empty text fails below it.
  // The last case fails because the bytes of an accented letter are outside the ASCII ranges.
  EXPECT_TRUE(safe_id("acct-1_B"));
  EXPECT_TRUE(safe_id(std::string(256, 'a')));
  EXPECT_FALSE(safe_id(""));
  EXPECT_FALSE(safe_id(std::string(257, 'a')));
  EXPECT_FALSE(safe_id("a.b"));
  EXPECT_FALSE(safe_id("a b"));
  EXPECT_FALSE(safe_id("caf\xc3\xa9"));
}

TEST(RelayCredential, InstallsTrimmedOriginAndKeepsTheOldValueOnRefusal) {
  RelayCredential credential;
  EXPECT_EQ(credential.origin(), std::nullopt);
  // The bearer sits on two limits at once: 256 bytes long, and made of "~" (0x7E), the highest
  // byte allowed.
  ASSERT_TRUE(credential.set("  https://relay.example:8443 \n", std::string(256, '~')));
  EXPECT_EQ(credential.origin(), "https://relay.example:8443");
  EXPECT_EQ(credential.installed()->bearer, std::string(256, '~'));

  struct Case {
    const char* name;
    std::string origin;
    std::string bearer;
    const char* error;
  };
  // The cases below borrow this string's characters, so it has to live as long as they do.
  const std::string kOriginError =
      "push relay origin must be an https origin (no path, userinfo, query or fragment)";
  // In each case one half of the pair is good and the other bad. The origins differ from the
  // installed one, so a refusal that still replaced the value would show in the origin check.
  const Case kCases[] = {
      {"path", "https://other.example/x", "tok", kOriginError.c_str()},
      {"plain http", "http://other.example", "tok", kOriginError.c_str()},
      {"257 bytes", "https://other.example", std::string(257, 'a'),
       "push relay bearer is malformed"},
      {"empty", "https://other.example", "", "push relay bearer is malformed"},
      {"space", "https://other.example", "to k", "push relay bearer is malformed"},
      {"surrounding space kept", "https://other.example", " tok", "push relay bearer is malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto set = credential.set(c.origin, c.bearer);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error);
    EXPECT_EQ(credential.origin(), "https://relay.example:8443");
  }
}

TEST(RelayCallError, Texts) {
  using K = RelayCallError::Kind;
  struct Case {
    RelayCallError error;
    std::uint16_t expected;
    const char* text;
  };
  // The expected status shows up in the last text alone; the 401, 403 and 503 cases vary it or
  // keep it without effect.
  const Case kCases[] = {
      {{K::Timeout}, 200, "relay request timed out"},
      {{K::Transport}, 200, "relay transport/auth failed"},
      {{K::TooLarge}, 200, "relay response too large"},
      {{K::BadJson}, 200, "malformed relay response"},
      {{K::Status, 401}, 200, "relay authentication failed (HTTP 401)"},
      {{K::Status, 403}, 201, "relay authentication failed (HTTP 403)"},
      {{K::Status, 503}, 204, "relay reports push unavailable (HTTP 503)"},
      {{K::Status, 201}, 200, "relay HTTP 201 (expected 200)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.error.message(c.expected), c.text);
}

// A loopback relay answering what the test scripts, reached through the relay transport.
struct RelayCallFixture : ::testing::Test {
  boost::asio::io_context ctx;
  core::ManualClock clock;
  test::LoopbackPki pki;
  std::mutex mutex;
  // Declared with its mutex before the service, whose handler uses both, so they still exist when
  // the service is destroyed.
  std::deque<ScriptedReply> replies;
  testing::HttpsService service{pki.leaf(), [this](const testing::HttpExchange&) {
                                  std::lock_guard lock(mutex);
                                  // With nothing queued the request is held without an answer,
                                  // which the timeout test relies on.
                                  if (replies.empty()) return ScriptedReply::stall();
                                  auto r = std::move(replies.front());
                                  replies.pop_front();
                                  return r;
                                }};
  // The port is known once the service exists, so the origin must be declared after it.
  std::string origin = "https://127.0.0.1:" + std::to_string(service.port());
  RelayCredentialPtr credential = std::make_shared<RelayCredential>();
  RelayTransport transport{credential, pki.tls()};

  void SetUp() override { ASSERT_TRUE(credential->set(origin, "relay-bearer")); }

  void answer(ScriptedReply r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
  }

  // Makes one call and drives it to its end. The URL is built from the fixture's own origin even
  // after a test installs another credential, which is how the refusal tests get a mismatch.
  Result<core::json::Value, RelayCallError> call(std::string path, std::uint16_t expected,
                                                 rest::HttpMethod method = rest::HttpMethod::Get) {
    rest::HttpsRequest request = rest::HttpsRequest::get(origin + path);
    request.method = method;
    // A marker that must not reach the service, since the transport puts the installed bearer in
    // its place.
    request.bearer = "ignored";
    auto task = core::spawn(ctx.get_executor(), relay_call(transport, clock, request, expected));
    auto done = testing::drive(ctx, task);
    EXPECT_TRUE(done && *done);
    return std::move(**done);
  }
};

TEST_F(RelayCallFixture, JudgesStatusSizeAndBody) {
  using K = RelayCallError::Kind;
  // Two quotes and 16382 letters make a JSON string of exactly 16384 bytes, the largest body
  // accepted.
  const std::string exactly = "\"" + std::string(kRelayBodyLimit - 2, 'x') + "\"";
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::uint16_t expected;
    std::optional<RelayCallError> error;
    core::json::Value value;
  };
  // The 204 case has a body that would not parse, which shows that it is not read. The 16385 byte
  // case adds a space, still valid JSON, so its size alone can be the cause. The cases with a
  // wrong status give that status although their bodies are well formed.
  const Case kCases[] = {
      {"204 unread", ScriptedReply::http(204, "not json"), 204, {}, core::json::Value()},
      {"201 for 200", ScriptedReply::json(201, "{}"), 200, RelayCallError{K::Status, 201}, {}},
      {"403", ScriptedReply::json(403, "{}"), 200, RelayCallError{K::Status, 403}, {}},
      {"503", ScriptedReply::json(503, "{}"), 201, RelayCallError{K::Status, 503}, {}},
      {"16384 bytes", ScriptedReply::json(200, exactly), 200, {},
       core::json::Value(std::string(kRelayBodyLimit - 2, 'x'))},
      {"16385 bytes", ScriptedReply::json(200, exactly + " "), 200, RelayCallError{K::TooLarge}, {}},
      {"not json", ScriptedReply::json(200, "{"), 200, RelayCallError{K::BadJson}, {}},
      {"object", ScriptedReply::json(201, R"({"session_id":"s1"})"), 201, {},
       core::json::Value(core::json::Value::Object{{"session_id", "s1"}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One reply is queued for each call, so a case cannot pick up an answer left by the one before
    // it.
    answer(c.reply);
    auto got = call("/push/v1/sessions", c.expected);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.value);
    }
  }
  // Every request carried the installed bearer, not the one the caller put in.
  for (const auto& r : service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer relay-bearer");
}

TEST_F(RelayCallFixture, RefusesOtherOriginsAndMissingCredentialWithoutSending) {
  using K = RelayCallError::Kind;
  // The host is right and the path is not, so this tests the path rule alone.
  auto outside = call("/other/v1/sessions", 201);
  ASSERT_FALSE(outside);
  // The transport's refusal has its own text, but the call reduces it to the kind Transport.
  EXPECT_EQ(outside.error(), RelayCallError{K::Transport});

  // A push started under this origin is refused once the host installs another.
  ASSERT_TRUE(credential->set("https://relay.example", "relay-bearer"));
  auto moved = call("/push/v1/sessions", 201);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(201), "relay transport/auth failed");
  // Covers both calls above: a refusal happens before anything goes out on the network.
  EXPECT_TRUE(service.requests().empty());

  auto fresh = std::make_shared<RelayCredential>();
  RelayTransport bare(fresh, pki.tls());
  // Sends through the transport itself, because `relay_call` would drop the refusal's text that is
  // compared here.
  auto refused = testing::run_now(ctx, bare.send(rest::HttpsRequest::get(origin + "/push/v1/x")));
  ASSERT_TRUE(refused && *refused);
  ASSERT_FALSE(**refused);
  EXPECT_EQ((*refused)->error(), rest::TransportError::auth(std::string(kCredentialMissing)));
}

TEST_F(RelayCallFixture, OriginPrefixDoesNotAdmitALongerHost) {
  ASSERT_TRUE(credential->set("https://127.0.0.1:" + std::to_string(service.port()).substr(0, 1),
                              "relay-bearer"));
  auto got = call("/push/v1/sessions", 201);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RelayCallError::Kind::Transport);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RelayCallFixture, AnAnswerLaterThan35SecondsIsATimeout) {
  rest::HttpsRequest request = rest::HttpsRequest::get(origin + "/push/v1/sessions/s1/next");
  auto task = core::spawn(ctx.get_executor(), relay_call(transport, clock, request, 200));
  // The request's arrival shows that the call has begun and its limit is running; advancing
  // earlier would move the clock before the limit was set.
  ASSERT_TRUE(test::pump_until(ctx, [&] { return service.requests().size() == 1; }));
  // 34 s leaves the call waiting, and the one more second below reaches the 35 s limit exactly.
  clock.advance(std::chrono::seconds(34));
  testing::settle(ctx);
  EXPECT_FALSE(task.try_join()) << "still waiting before the limit";
  clock.advance(std::chrono::seconds(1));
  auto done = testing::drive(ctx, task);
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((*done)->error().message(200), "relay request timed out");
}

}  // namespace
}  // namespace orlin::push
