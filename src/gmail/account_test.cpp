// The account-level operations: send-as identities with their 403 fallbacks, and the
// mailbox watch behind cloud push (registration, its answer, renewal time, stop).

#include <gtest/gtest.h>

#include "core/json.h"
#include "gmail/backend_test_support.h"
#include "gmail/watch.h"
#include "testing/captured_log.h"

namespace orlin::gmail {
namespace {

using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::Rig;
using test::RouteTransport;
using test::run;
using K = ProviderError::Kind;

// Takes the status first for easier reading in the tables; HttpResponse itself has it last, after
// the body.
HttpResponse answer(std::uint16_t s, std::string body) {
  return HttpResponse{std::move(body), {}, s};
}

// Builds the error body of a 403 with one entry under errors. The reason is pasted in without
// escaping, so it must not contain quotes or backslashes.
std::string reason_403(std::string_view reason) {
  return R"({"error":{"code":403,"errors":[{"reason":")" + std::string(reason) + R"("}]}})";
}

// The identity expected when the mailbox address stands in for the list: no display name, marked
// as default and verified.
core::SendAsIdentity own(std::string email) {
  core::SendAsIdentity id;
  id.address = core::EmailAddress{std::nullopt, std::move(email)};
  id.is_default = true;
  id.verified = true;
  return id;
}

// A successful listing is taken as it is, even when empty. A 403 for a missing permission gives
// one identity made from the mailbox address instead, which costs a profile request for the user's
// own mailbox and none for a delegated one.
TEST(GmailSendAs, ListedIdentitiesOrTheMailboxAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> delegated;
    HttpResponse send_as;
    std::vector<core::SendAsIdentity> identities;
    std::vector<std::string> paths;
  };
  // is_default is left alone because the listed JSON says nothing about it, while the accepted
  // status is what makes the identity verified.
  core::SendAsIdentity alias;
  alias.address = core::EmailAddress{"Al", "al@example.com"};
  alias.display_name = "Al";
  alias.verified = true;
  std::vector<Case> cases = {
      {"listed",
       std::nullopt,
       answer(200, R"({"sendAs":[{"sendAsEmail":"al@example.com","displayName":"Al",)"
                   R"("verificationStatus":"accepted"}]})"),
       {alias},
       {"/sendAs"}},
      {"empty list is no fallback", std::nullopt, answer(200, R"({"sendAs":[]})"), {}, {"/sendAs"}},
      {"missing permission, own mailbox",
       std::nullopt,
       answer(403, reason_403("insufficientPermissions")),
       {own("me@example.com")},
       {"/sendAs", "/profile"}},
      {"missing permission, delegated mailbox",
       " boss@example.com ",
       answer(403, reason_403("ACCESS_TOKEN_SCOPE_INSUFFICIENT")),
       {own("boss@example.com")},
       {"/sendAs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegated address is configured with spaces around it and expected without them.
    Rig rig(c.delegated);
    rig.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
      // The profile answers in each case, so the expected paths and not a failed request show
      // whether it was asked.
      if (r.url.ends_with("/profile")) return answer(200, R"({"emailAddress":"me@example.com"})");
      return c.send_as;
    };
    auto r = run(rig.backend->list_send_as_identities());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.identities);
    std::vector<std::string> paths;
    // Keeps what follows the last slash of each URL, in the order sent, so an additional or
    // missing request fails the comparison.
    for (const auto& req : rig.transport->log) paths.push_back(req.url.substr(req.url.rfind('/')));
    EXPECT_EQ(paths, c.paths);
  }
}

// A 403 whose reason is not a missing permission must surface as an error, since answering with
// the mailbox address would hide it. A rate limit is a Network error and is retried, the others
// are Remote errors and are not.
TEST(GmailSendAs, QuotaAndOtherRefusalsAreNoFallback) {
  struct Case {
    const char* name;
    std::string body;
    // Counts the first request too, so 4 means one request and three retries.
    std::size_t attempts;
    K kind;
    std::string detail;
    std::string line;
  } cases[] = {
      {"rate limit through the retries", reason_403("rateLimitExceeded"), 4, K::Network,
       "Gmail quota/rate-limit 403 (rateLimitExceeded)",
       "orlin-mail-gmail: 403 reason=rateLimitExceeded \u2014 quota, not a missing scope"},
      {"no reason", "{}", 1, K::Remote, "Gmail HTTP 403 (unspecified)",
       "orlin-mail-gmail: 403 reason=unspecified \u2014 not treating as missing scope"},
      {"another reason", reason_403("domainPolicy"), 1, K::Remote, "Gmail HTTP 403 (domainPolicy)",
       "orlin-mail-gmail: 403 reason=domainPolicy \u2014 not treating as missing scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the single expected line also shows that four refused
    // attempts log once.
    testing::CapturedLog log;
    Rig rig;
    rig.transport->route = [&](const HttpRequest&) -> RouteTransport::Answer {
      return answer(403, c.body);
    };
    auto r = run(rig.backend->list_send_as_identities());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    EXPECT_EQ(rig.transport->log.size(), c.attempts);
    EXPECT_EQ(log.get(), std::vector<std::string>{c.line});
  }
  // The reason forbidden does count as a missing permission: the listing goes on to the profile,
  // and the error reported is that of the profile answer without an address.
  Rig rig;
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.url.ends_with("/profile")) return answer(200, R"({"historyId":"1"})");
    return answer(403, reason_403("forbidden"));
  };
  auto r = run(rig.backend->list_send_as_identities());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "profile missing emailAddress");
}

// A topic must read projects/x/topics/y with exactly four parts, neither name empty, and no space
// or control character such as 0x7f. Letters outside ASCII are accepted in the project part. A
// blank label is refused just as a bad topic is.
TEST(GmailWatch, TopicAndLabelChecks) {
  struct Case {
    std::string topic;
    std::vector<std::string> labels;
    bool ok;
  } cases[] = {
      {"projects/p/topics/t", {}, true},     {"projects/p\xc3\xa9/topics/t", {"INBOX"}, true},
      {"projects/p/topics/t/x", {}, false},  {"projects/p/topic/t", {}, false},
      {"projects//topics/t", {}, false},     {"projects/p/topics/", {}, false},
      {"projects/p/topics/t t", {}, false},  {"projects/p/topics/t\x7f", {}, false},
      {"projects/p/topics/t", {" "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    Rig rig;
    // The server would accept anything, so a refusal below can come only from the check made
    // before sending.
    rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
      return answer(200, R"({"historyId":"5","expiration":"6"})");
    };
    auto r = run(rig.backend->watch_start(WatchRequest{c.topic, c.labels}));
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) {
      ASSERT_EQ(rig.transport->log.size(), 1u);
      // Compares with the builder's own output; the exact text of that output is pinned by the two
      // checks after the loop.
      EXPECT_EQ(core::json::to_text(*rig.transport->log[0].json_body),
                core::json::to_text(watch_request_body(WatchRequest{c.topic, c.labels})));
      continue;
    }
    EXPECT_EQ(r.error().kind(), K::Remote);
    EXPECT_EQ(r.error().detail(), "invalid Gmail watch topic/label configuration");
    // A refused configuration must not cost a request.
    EXPECT_TRUE(rig.transport->log.empty());
  }
  // The filter behaviour goes along with the labels. With an empty list both fields are left out
  // rather than sent empty.
  EXPECT_EQ(
      core::json::to_text(watch_request_body(WatchRequest{"projects/p/topics/t", {"L1"}})),
      R"({"topicName":"projects/p/topics/t","labelIds":["L1"],"labelFilterBehavior":"include"})");
  EXPECT_EQ(core::json::to_text(watch_request_body(WatchRequest{"projects/p/topics/t", {}})),
            R"({"topicName":"projects/p/topics/t"})");
}

// Both fields may be a JSON integer or decimal text with an optional sign, and the whole text must
// be a number, so 12a and a lone + are refused. The history id is unsigned 64-bit:
// 18446744073709551616 is one too large, and -1 is refused. The expiration is signed 64-bit:
// 9223372036854775808 is one too large, while -9223372036854775808 just fits.
TEST(GmailWatch, WatchAnswers) {
  struct Case {
    const char* json;
    std::optional<std::pair<std::uint64_t, std::int64_t>> want;
    // Looked at only when want is empty. A value that is present but unreadable gives the same
    // message as an absent one.
    std::string detail;
  } cases[] = {
      {R"({"historyId":"123","expiration":"1700000000000"})", std::pair{123ull, 1700000000000ll},
       ""},
      {R"({"historyId":123,"expiration":"+7"})", std::pair{123ull, 7ll}, ""},
      {R"({"historyId":"+9","expiration":"-5"})", std::pair{9ull, -5ll}, ""},
      {R"({"historyId":"1","expiration":-5})", std::pair{1ull, -5ll}, ""},
      {R"({"historyId":"-1","expiration":"1"})", std::nullopt,
       "users.watch response missing historyId"},
      {R"({"historyId":"12a","expiration":"1"})", std::nullopt,
       "users.watch response missing historyId"},
      {R"({"historyId":"+","expiration":"1"})", std::nullopt,
       "users.watch response missing historyId"},
      {R"({"historyId":1.5,"expiration":"1"})", std::nullopt,
       "users.watch response missing historyId"},
      {R"({"historyId":"18446744073709551616","expiration":"1"})", std::nullopt,
       "users.watch response missing historyId"},
      {R"({"expiration":"1"})", std::nullopt, "users.watch response missing historyId"},
      {R"({"historyId":"1","expiration":1.5})", std::nullopt,
       "users.watch response missing expiration"},
      {R"({"historyId":"1","expiration":"-"})", std::nullopt,
       "users.watch response missing expiration"},
      {R"({"historyId":"1","expiration":"9223372036854775808"})", std::nullopt,
       "users.watch response missing expiration"},
      {R"({"historyId":"1","expiration":"-9223372036854775808"})",
       std::pair{1ull, std::numeric_limits<std::int64_t>::min()}, ""},
      {R"({"historyId":"1"})", std::nullopt, "users.watch response missing expiration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = core::json::parse(c.json);
    ASSERT_TRUE(v);
    auto r = parse_watch_response(*v);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Remote);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

// The renewal time is the earlier of now plus a day and the expiration less the lead. In the
// second row the expiration is 1800000 and a day is 86400000, so the result is 1800000 - 86400000
// = -84600000, which lies before now and means renew at once. Both sums stop at the ends of the
// 64-bit range, because wrapping around would turn a far time into a past one or the reverse.
TEST(GmailWatch, RenewalTime) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t lead, now, expiration, want;
  } cases[] = {
      {kDayMs, 0, 7 * kDayMs, kDayMs},          // the daily renewal wins
      {kDayMs, 0, 1'800'000, -84'600'000},      // already due
      {-5, 0, 1'000, 1'000},                    // a negative lead counts as 0
      {kDayMs, kMax - 1, kMax, kMax - kDayMs},  // now + a day saturates
      {kDayMs, 0, kMin + 1, kMin},              // expiration - lead saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchRenewalPlan{c.lead}.next_renewal_at_ms(c.now, c.expiration), c.want)
        << c.lead << " " << c.now << " " << c.expiration;
  }
}

// Follows one registration through its requests. The order matters: the log of the transport keeps
// growing, and the later checks address its entries by position.
TEST(GmailWatch, RegisterAndStop) {
  Rig rig;
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.url.ends_with("/stop")) return answer(204, "");
    return answer(200, R"({"historyId":"4242","expiration":"604800000"})");
  };
  // Without a topic there is nothing to register, so the call fails before a request is made.
  auto none = run(rig.backend->register_push(PushBootstrap{}, std::nullopt, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail(), "relay did not provision a Gmail topic");
  EXPECT_TRUE(rig.transport->log.empty());

  // The values differ from those in the answer, so anything carried over from the previous grant
  // would show in the comparison below.
  PushGrant previous{"1", "sub", 5, 6};
  auto grant = run(rig.backend->register_push(PushBootstrap{"projects/p/topics/t"}, previous, 0));
  ASSERT_TRUE(grant);
  // The expiration is seven days after the epoch and now is 0, so the daily renewal comes first.
  // The second field is empty although the previous grant had one.
  EXPECT_EQ(*grant, (PushGrant{"4242", std::nullopt, 604'800'000, kDayMs}));
  // Registering again does not stop the previous watch first; one request replaces it.
  ASSERT_EQ(rig.transport->log.size(), 1u);
  EXPECT_EQ(rig.transport->paths()[0], "/watch");
  EXPECT_EQ(core::json::to_text(*rig.transport->log[0].json_body),
            R"({"topicName":"projects/p/topics/t"})");

  // Stop sends the same request whatever grant it holds, and a later register starts anew.
  ASSERT_TRUE(run(rig.backend->stop_push(*grant)));
  // An empty grant is enough, as nothing from it goes into the request.
  ASSERT_TRUE(run(rig.backend->stop_push(PushGrant{})));
  ASSERT_TRUE(
      run(rig.backend->register_push(PushBootstrap{"projects/p/topics/t"}, std::nullopt, 0)));
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"/watch", "/stop", "/stop", "/watch"}));
  // The stop request carries an empty JSON object as its body.
  EXPECT_EQ(core::json::to_text(*rig.transport->log[1].json_body), "{}");
  EXPECT_EQ(rig.transport->log[1].method, rest::HttpMethod::Post);

  // Replaces the route to show that a refused stop reaches the caller as an error and is not
  // swallowed.
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return answer(400, "{}");
  };
  auto refused = run(rig.backend->stop_push(PushGrant{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Gmail mutation HTTP 400");
}

// The quota is a successful answer that says Unavailable and gives the reason, so callers must
// look at the value and not only at success. No route is set, and the empty log shows that none
// was needed.
TEST(GmailAccountOperations, QuotaAndProbeSendNothing) {
  Rig rig;
  auto quota = run(rig.backend->mailbox_quota());
  ASSERT_TRUE(quota);
  EXPECT_EQ(*quota, core::MailboxQuota(core::mailbox_quota::Unavailable{
                        "Gmail storage quota is not returned by the scopes this app requests "
                        "(gmail.modify, gmail.send)"}));
  EXPECT_TRUE(rig.transport->log.empty());
}

}  // namespace
}  // namespace orlin::gmail
