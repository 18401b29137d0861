/*
 * Steps one push by hand against a loopback relay and a provider that answers from a script. Each
 * test fixes the wall-clock time it passes to `step`, so renewals, retries and the Graph limit are
 * reached by choosing a number instead of waiting. A step's outcome is checked from several sides:
 * the returned decision or error text, the state the push keeps afterwards, and what the two fakes
 * recorded. Since a step does just what is due, the order of the calls matters: the first step
 * creates, registers and binds, and polling starts with the one after it.
 */
#include "push/cloud_push.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "push/fake_provider.h"
#include "push/test_support.h"
#include "testing/async.h"
#include "testing/fake_push_relay.h"

namespace orlin::push {
namespace {

using Call = testing::FakePushRelay::Call;
using testing::ScriptedReply;
using Heartbeat = ingest_decision::Heartbeat;
using Trigger = ingest_decision::Trigger;

// Fixed starting point of all tests. Later steps add milliseconds to it, so `kNowMs + 15'000` is
// 15 s on. The relay's own clock stays at this moment, in seconds: 1'700'000'000.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// One account's relay session against the fake relay, stepped by hand at chosen times.
struct SessionFixture {
  // The relay and the credential must share one bearer text, or the relay would have no reason to
  // accept the calls. Trust comes from the test PKI, since the relay's certificate is issued
  // there.
  explicit SessionFixture(PushKind kind) : provider(std::make_shared<test::FakePushProvider>(kind)) {
    EXPECT_TRUE(credential->set(relay.origin(), "relay-bearer"));
    auto made = CloudPush::make(std::make_shared<RelayTransport>(credential, pki.tls()), provider,
                                relay.origin(), "acct-1", clock);
    EXPECT_TRUE(made);
    push = std::move(*made);
  }

  Result<IngestDecision, std::string> step(std::int64_t now_ms = kNowMs) {
    return run(push->step(now_ms));
  }
  // Runs one operation to its end on the fixture's context. Two layers are opened here, that the
  // drive finished and that the task produced a value; the operation's own `Result` is handed back
  // unopened, so a test can expect a failed step.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = core::spawn(ctx.get_executor(), std::move(op));
    auto done = testing::drive(ctx, task);
    EXPECT_TRUE(done && *done);
    return std::move(**done);
  }

  // The order of declaration matters: the push holds a reference to `clock` and is declared last,
  // so it is destroyed before the clock, the relay and the context.
  boost::asio::io_context ctx;
  core::ManualClock clock;
  test::LoopbackPki pki;
  testing::FakePushRelay relay{pki.leaf(), "relay-bearer", [] { return kNowMs / 1000; }};
  RelayCredentialPtr credential = std::make_shared<RelayCredential>();
  std::shared_ptr<test::FakePushProvider> provider;
  std::unique_ptr<CloudPush> push;
};

TEST(CloudPush, RefusesABadOriginOrRelayAccount) {
  auto provider = std::make_shared<test::FakePushProvider>(PushKind::Gmail);
  auto credential = std::make_shared<RelayCredential>();
  // Each pair breaks one rule and keeps the other: the first origin carries a path, the second
  // account id contains a space. Both get the same text, which doesn't say which of the two was
  // wrong.
  for (auto [origin, id] : {std::pair{"https://relay.example/x", "acct"},
                            std::pair{"https://relay.example", "acct 1"}}) {
    auto made = CloudPush::make(std::make_shared<RelayTransport>(credential), provider, origin, id);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "push requires an HTTPS relay origin and a relay account id");
  }
}

TEST(CloudPush, FirstStepCreatesRegistersAndBindsThenPollsEnvelopes) {
  SessionFixture fx(PushKind::Gmail);
  auto first = fx.step();
  ASSERT_TRUE(first) << first.error();
  // Binding reports a trigger although no envelope has arrived, so the account is woken once after
  // every new binding. The contact time stays empty because it counts accepted envelopes, not
  // successful relay calls.
  EXPECT_EQ(*first, IngestDecision(Trigger{"acct-1"}));
  ASSERT_EQ(fx.provider->registrations(), 1u);
  EXPECT_EQ(fx.provider->registration(0).bootstrap.topic, "projects/orlin-test/topics/push");
  EXPECT_EQ(fx.provider->registration(0).current, std::nullopt);
  EXPECT_EQ(fx.relay.bound_grant(), "1001");
  EXPECT_FALSE(fx.push->last_contact_ms()) << "no envelope yet";

  fx.relay.queue_heartbeat();
  auto second = fx.step(kNowMs + 2000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, IngestDecision(Heartbeat{}));
  EXPECT_EQ(fx.push->last_contact_ms(), kNowMs + 2000);
  fx.relay.queue_trigger();
  auto third = fx.step(kNowMs + 4000);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, IngestDecision(Trigger{"acct-1"}));

  const auto requests = fx.relay.requests();
  // Three steps make four requests: POST and PUT in the first step, then one poll in each of the
  // others. The provider's registration goes past the relay and leaves no trace here.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"account_id":"acct-1","provider":"gmail"})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/push/v1/sessions/sess-1/binding");
  // The body is compared as text, so the key order counts too. The expiry is seven days on:
  // 604'800'000 ms after `kNowMs`, which is 1'700'604'800'000.
  EXPECT_EQ(requests[1].body,
            R"({"expires_at_ms":)" + std::to_string(kNowMs + 7 * 24 * 3'600'000LL) +
                R"(,"grant_id":"1001"})");
  // The first poll asks for what follows sequence 0. The accepted heartbeat moves the position to
  // 1, and the next poll asks from there.
  EXPECT_EQ(requests[2].target, "/push/v1/sessions/sess-1/next?after=0&wait_seconds=25");
  EXPECT_EQ(requests[3].target, "/push/v1/sessions/sess-1/next?after=1&wait_seconds=25");
}

// Each case spoils one answer of the first step. The spoiled answer is used up by it, so the
// second step, 15 s later as the worker would do it, gets the fakes' normal answers and must clear
// the error.
TEST(CloudPush, StepFailuresKeepTheirTextUntilAGoodStep) {
  struct Case {
    const char* name;
    std::function<void(SessionFixture&)> arrange;
    const char* error;
  };
  const std::vector<Case> kCases = {
      {"no session id",
       [](SessionFixture& fx) { fx.relay.script(Call::Create, ScriptedReply::json(201, "{}")); },
       "relay missing session_id"},
      {"unsafe session id",
       [](SessionFixture& fx) {
         // An id with a space is treated like a missing one. The id becomes part of the session's
         // URL path, so it has to be a safe identifier.
         fx.relay.script(Call::Create, ScriptedReply::json(201, R"({"session_id":"a b"})"));
       },
       "relay missing session_id"},
      {"relay down",
       [](SessionFixture& fx) { fx.relay.script(Call::Create, ScriptedReply::json(503, "{}")); },
       "relay reports push unavailable (HTTP 503)"},
      {"provider refuses",
       [](SessionFixture& fx) {
         // The provider's text names a mailbox; the expected error is the fixed text, so none of
         // that detail reaches `last_error`.
         fx.provider->answer(fail(core::ProviderError::auth("token revoked for someone@x")));
       },
       "provider push registration/renewal failed"},
      {"grant renews now",
       [](SessionFixture& fx) {
         // The grant lives for another 10 ms but its renewal falls exactly on the step's time. The
         // renewal time must lie after now, or the next step would have to register again at once.
         fx.provider->answer(PushGrant{"g1", std::nullopt, kNowMs + 10, kNowMs});
       },
       "provider returned unusable push grant"},
      {"grant id unsafe",
       [](SessionFixture& fx) {
         // The times are in order here (now, +5, +10), so the dot in the id is all that makes this
         // grant unusable.
         fx.provider->answer(PushGrant{"g.1", std::nullopt, kNowMs + 10, kNowMs + 5});
       },
       "provider returned unusable push grant"},
      {"other expiry read back",
       [](SessionFixture& fx) {
         // The id matches and the expiry doesn't: the relay has to read back both values as they
         // were sent.
         fx.relay.script(Call::Bind, ScriptedReply::json(
                                         200, R"({"grant_id":"1001","expires_at_ms":5})"));
       },
       "relay binding readback mismatch"},
      {"fraction read back",
       [](SessionFixture& fx) {
         // Numerically this is the expiry that was sent, 1'700'604'800'000, but written with `.0`.
         // The readback has to be an integer, so an equal fraction is still a mismatch.
         fx.relay.script(Call::Bind, ScriptedReply::json(200, R"({"grant_id":"1001","expires_at_ms":)" +
                                                                  std::to_string(kNowMs + 7 * 24 * 3'600'000LL) +
                                                                  ".0}"));
       },
       "relay binding readback mismatch"},
      {"bind 500",
       [](SessionFixture& fx) { fx.relay.script(Call::Bind, ScriptedReply::json(500, "{}")); },
       "relay HTTP 500 (expected 200)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps scripted answers, sessions and grants from leaking into
    // the next one.
    SessionFixture fx(PushKind::Gmail);
    c.arrange(fx);
    auto failed = fx.step();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(fx.push->last_error(), c.error);
    EXPECT_FALSE(fx.push->bound());
    // The next step tries again and succeeds.
    auto retried = fx.step(kNowMs + 15'000);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(*retried, IngestDecision(Trigger{"acct-1"}));
    EXPECT_EQ(fx.push->last_error(), std::nullopt);
  }
}

TEST(CloudPush, UnusableGrantKeepsTheOldOne) {
  SessionFixture fx(PushKind::Gmail);
  ASSERT_TRUE(fx.step());
  const PushGrant old = *fx.push->grant();
  // Without this request the step would just poll, as the first grant isn't due yet.
  fx.push->request_reregistration();
  // The renewal time equals the time of the step below, +50, so the new grant is refused. The old
  // grant may be replaced only after the new one has passed the checks.
  fx.provider->answer(PushGrant{"g2", std::nullopt, kNowMs + 100, kNowMs + 50});
  auto failed = fx.step(kNowMs + 50);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "provider returned unusable push grant");
  EXPECT_EQ(fx.push->grant(), old);
}

TEST(CloudPush, LostSessionIsRecreatedOnceThenFailsUntilAnEnvelopeArrives) {
  SessionFixture fx(PushKind::Gmail);
  ASSERT_TRUE(fx.step());
  fx.relay.drop_sessions();
  auto gone = fx.step(kNowMs + 1000);
  ASSERT_TRUE(gone) << "the first loss is no error";
  // A heartbeat here means that there is nothing to wake for; the relay sent no envelope. The
  // session is forgotten, which makes the next step create one.
  EXPECT_EQ(*gone, IngestDecision(Heartbeat{}));
  EXPECT_EQ(fx.push->bootstrap(), std::nullopt);

  auto rebound = fx.step(kNowMs + 2000);
  ASSERT_TRUE(rebound) << rebound.error();
  EXPECT_EQ(*rebound, IngestDecision(Trigger{"acct-1"}));
  EXPECT_EQ(fx.provider->registrations(), 1u) << "the same grant is bound to the new session";
  EXPECT_EQ(fx.relay.bound_grant(), "1001");

  // The new session was created and bound, but no envelope has come through it, so the count still
  // stands at one and this loss is the second.
  fx.relay.drop_sessions();
  auto again = fx.step(kNowMs + 3000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "relay session expired repeatedly (HTTP 404)");

  // An accepted envelope resets the count.
  ASSERT_TRUE(fx.step(kNowMs + 4000));
  fx.relay.queue_heartbeat();
  ASSERT_TRUE(fx.step(kNowMs + 5000));
  EXPECT_EQ(fx.push->session_expiries(), 0u);
  // A 410 counts as a lost session just as a 404 does. It is no error here because the heartbeat
  // has set the count back to zero.
  fx.relay.script(Call::Poll, ScriptedReply::json(410, "{}"));
  auto first_again = fx.step(kNowMs + 6000);
  ASSERT_TRUE(first_again) << first_again.error();
}

// The same status has two meanings. On a bind it condemns the grant, which is dropped so that the
// provider is asked for a new one; on a poll it condemns only the binding, and the grant is kept
// and bound again.
TEST(CloudPush, ConflictOnBindReregistersAndConflictOnPollRebinds) {
  SessionFixture fx(PushKind::Gmail);
  fx.relay.script(Call::Bind, ScriptedReply::json(409, "{}"));
  auto refused = fx.step();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "relay refused the provider grant (HTTP 409) \u2014 re-registering");
  EXPECT_EQ(fx.push->grant(), std::nullopt);
  auto retried = fx.step(kNowMs + 15'000);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(fx.provider->registrations(), 2u);
  EXPECT_EQ(fx.provider->registration(1).current, std::nullopt) << "the refused grant is gone";
  EXPECT_EQ(fx.relay.bound_grant(), "1002");

  fx.relay.script(Call::Poll, ScriptedReply::json(409, "{}"));
  auto unbound = fx.step(kNowMs + 16'000);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), "relay session not bound (HTTP 409) \u2014 rebinding");
  auto rebound = fx.step(kNowMs + 31'000);
  ASSERT_TRUE(rebound) << rebound.error();
  EXPECT_EQ(*rebound, IngestDecision(Trigger{"acct-1"}));
  EXPECT_EQ(fx.provider->registrations(), 2u) << "rebinding registers nothing";
  // The three binds are the refused 1001, then 1002, then 1002 again after the poll's conflict.
  EXPECT_EQ(fx.relay.count(Call::Bind), 3u);
}

TEST(CloudPush, RenewalDueRegistersWithTheCurrentGrantAndBindsInOneStep) {
  SessionFixture fx(PushKind::Gmail);
  ASSERT_TRUE(fx.step());
  const PushGrant first = *fx.push->grant();
  // The step runs at exactly `renew_at_ms`, so a renewal is due at that moment and not just after
  // it.
  auto renewed = fx.step(first.renew_at_ms);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(*renewed, IngestDecision(Trigger{"acct-1"}));
  ASSERT_EQ(fx.provider->registrations(), 2u);
  EXPECT_EQ(fx.provider->registration(1).current, first);
  EXPECT_EQ(fx.relay.bound_grant(), "1002");
  // Both steps ended with a bind, and a step that binds does not poll as well.
  EXPECT_EQ(fx.relay.count(Call::Poll), 0u);
}

TEST(CloudPush, Graph503ForcesOneReregistrationPerFiveMinutesAndGmailNone) {
  for (PushKind kind : {PushKind::Graph, PushKind::Gmail}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SessionFixture fx(kind);
    ASSERT_TRUE(fx.step());
    fx.relay.script(Call::Poll, ScriptedReply::json(503, "{}"));
    auto down = fx.step(kNowMs + 1000);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "relay reports push unavailable (HTTP 503)");
    EXPECT_EQ(fx.push->reregister(), kind == PushKind::Graph);
    // Graph registers and binds again; Gmail just polls again.
    if (kind == PushKind::Gmail) fx.relay.queue_heartbeat();
    // For Graph this step carries out the forced registration and ends with the bind. A heartbeat
    // queued for it would stay unread, which is why only Gmail gets one.
    ASSERT_TRUE(fx.step(kNowMs + 16'000));
    fx.relay.script(Call::Poll, ScriptedReply::json(503, "{}"));
    // The first 503 came at +1 s and this one at +101 s. The 100 s between them are less than five
    // minutes, so Graph keeps its second registration and polls on.
    auto again = fx.step(kNowMs + 101'000);
    ASSERT_FALSE(again);
    EXPECT_FALSE(fx.push->reregister()) << "100 s after the last forced re-registration";
    EXPECT_EQ(fx.provider->registrations(), kind == PushKind::Graph ? 2u : 1u);
  }
}

TEST(CloudPush, GraphTriggersMustNameTheBoundSubscriptionAndState) {
  SessionFixture fx(PushKind::Graph);
  ASSERT_TRUE(fx.step());
  EXPECT_EQ(fx.provider->registration(0).bootstrap.notification_url,
            fx.relay.origin() + "/notify/sess-1");
  fx.relay.queue_trigger();
  auto woken = fx.step(kNowMs + 1000);
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_EQ(*woken, IngestDecision(Trigger{"acct-1"}));
  fx.relay.queue_trigger_with_state("cs-sess-1-secreT");
  auto forged = fx.step(kNowMs + 2000);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "relay envelope rejected: State");
  // The trigger accepted at +1 s had set the contact time, so the rejected envelope must have
  // cleared it.
  EXPECT_FALSE(fx.push->last_contact_ms());

  // A new session whose client state differs from the subscription's cannot be used.
  fx.relay.drop_sessions();
  fx.relay.queue_heartbeat();
  ASSERT_TRUE(fx.step(kNowMs + 3000));  // the poll finds the session gone
  // This step creates the second session and compares its client state with the one in the grant.
  // A Gmail grant has no client state, which is why an old one can be bound to a new session.
  auto lost = fx.step(kNowMs + 4000);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "relay lost the Graph registration binding");
}

TEST(CloudPush, ReleaseKeepsTheGrantAndStopEndsIt) {
  SessionFixture fx(PushKind::Gmail);
  ASSERT_TRUE(fx.step());
  fx.relay.drop_sessions();  // the delete gets 404
  ASSERT_TRUE(fx.run(fx.push->release())) << "a session the relay dropped is gone either way";
  EXPECT_EQ(fx.push->bootstrap(), std::nullopt);
  EXPECT_TRUE(fx.push->grant());
  EXPECT_EQ(fx.push->last_error(), "push stopped");
  EXPECT_TRUE(fx.provider->stops().empty());

  ASSERT_TRUE(fx.step(kNowMs + 1000));
  fx.provider->fail_stop(true);
  // A failing provider doesn't keep the session from being deleted, as the relay's count of zero
  // shows. The grant stays, so a later stop can try to end the registration again.
  auto stopped = fx.run(fx.push->stop());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "provider push teardown failed");
  EXPECT_TRUE(fx.push->grant());
  EXPECT_EQ(fx.relay.live_sessions(), 0u);

  // The relay deleted the session; the push finds that out on its next poll and makes a
  // new one.
  fx.provider->fail_stop(false);
  auto lost = fx.step(kNowMs + 2000);
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(*lost, IngestDecision(Heartbeat{}));
  ASSERT_TRUE(fx.step(kNowMs + 3000));
  EXPECT_EQ(fx.relay.live_sessions(), 1u);
  fx.relay.script(Call::Delete, ScriptedReply::json(500, "{}"));
  fx.provider->fail_stop(true);
  auto both = fx.run(fx.push->stop());
  ASSERT_FALSE(both);
  // Both halves of the teardown run and both failures are reported, the provider's first, joined
  // by a semicolon.
  EXPECT_EQ(both.error(), "provider push teardown failed; relay HTTP 500 (expected 204)");

  fx.provider->fail_stop(false);
  ASSERT_TRUE(fx.run(fx.push->stop()));
  EXPECT_EQ(fx.push->grant(), std::nullopt);
  EXPECT_EQ(fx.relay.live_sessions(), 0u);
  // Each of the three stops asked the provider, the two failed ones included; the release at the
  // start did not.
  ASSERT_EQ(fx.provider->stops().size(), 3u);
}

}  // namespace
}  // namespace orlin::push
