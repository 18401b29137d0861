/*
 * Runs one account's cloud push worker from launch to stop against a fake relay and a fake mail
 * provider, with time moved by hand. A test scripts the provider or the relay, launches the task,
 * waits until the worker is known to be paused or held in a call, then advances the clock and
 * compares what came out: status events, wakes sent to the account, the stored push health and the
 * calls the fakes counted. Waiting before advancing matters, because a limit whose sleep has not
 * started yet would be counted from the later time.
 */
#include "push/push_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "push/fake_provider.h"
#include "push/test_support.h"
#include "testing/async.h"
#include "testing/fake_push_relay.h"

namespace orlin::push {
namespace {

namespace ev = core::engine_event;
namespace ph = account::push_health;
using Call = testing::FakePushRelay::Call;

constexpr std::int64_t kStartMs = 1'700'000'000'000;  // the manual clock's wall start

// One account's push tasks against the fake relay, on a manual clock. The worker's phases
// are told apart by the clock's sleepers: a step waits on three (its limit, the relay call's
// limit, the watchdog), a pause on one.
struct PushTaskFixture : ::testing::Test {
  // Members are destroyed in reverse order, so the io_context outlives the channels and the task
  // made on it, and the clock outlives the relay, whose time callback reads it.
  boost::asio::io_context ctx;
  core::ManualClock clock;
  test::LoopbackPki pki;
  testing::FakePushRelay relay{pki.leaf(), "relay-bearer", [this] {
                                 return std::chrono::duration_cast<std::chrono::seconds>(
                                            clock.wall_now().time_since_epoch())
                                     .count();
                               }};
  RelayCredentialPtr credential = std::make_shared<RelayCredential>();
  std::shared_ptr<test::FakePushProvider> provider =
      std::make_shared<test::FakePushProvider>(PushKind::Gmail);
  account::AppActivity activity = account::AppActivity::active(clock);
  core::Channel<account::AccountMsg> account = core::make_channel<account::AccountMsg>(ctx.get_executor(), 32);
  writer::EventChannel events = writer::channel(ctx.get_executor());
  std::optional<CloudTask> task;

  // The credential must hold the relay's origin before a launch, since the transport refuses to
  // send without one.
  void SetUp() override { ASSERT_TRUE(credential->set(relay.origin(), "relay-bearer")); }
  // A push still running ends here, while its clock and relay still exist.
  void TearDown() override {
    // A test may already have stopped or dropped its task; then there is no handle and nothing to
    // drive.
    if (auto handle = begin_stop_cloud(task, PushStop::Release)) {
      EXPECT_TRUE(testing::drive(ctx, *handle));
    }
  }

  // Uses the provider the fixture holds at this moment, so a test that wants another one replaces
  // it first.
  void launch() {
    auto push = CloudPush::make(std::make_shared<RelayTransport>(credential, pki.tls()), provider,
                                relay.origin(), "acct-1", clock);
    ASSERT_TRUE(push);
    task = launch_cloud_push(ctx.get_executor(), std::shared_ptr<CloudPush>(std::move(*push)),
                             PushReporting{"acct-1", account.sender, activity, events.sink}, clock);
  }

  // Settling first lets ready handlers run, so the sleepers are counted once the worker has
  // reached its next wait.
  bool settled_with_sleepers(std::size_t n) {
    testing::settle(ctx);
    return clock.pending_sleepers() == n;
  }
  // Until the worker pauses after its `polls`-th long poll.
  void wait_paused(std::size_t polls) {
    // The poll count is the total since the relay was made, not since the last wait. The count
    // alone could match while the worker still handles the answer, so the single sleeper is
    // required too.
    ASSERT_TRUE(test::pump_until(
        ctx, [&] { return relay.count(Call::Poll) == polls && settled_with_sleepers(1); }));
  }
  // Until the worker's long poll number `polls` is held open by the relay.
  void wait_polling(std::size_t polls) {
    // The pause after a poll shows the same poll count; the three sleepers tell the open poll from
    // it.
    ASSERT_TRUE(test::pump_until(
        ctx, [&] { return relay.count(Call::Poll) == polls && settled_with_sleepers(3); }));
  }
  void advance(std::chrono::seconds d) {
    clock.advance(d);
    testing::settle(ctx);
  }

  // The push_status events so far, as their messages.
  std::vector<std::string> statuses() {
    testing::settle(ctx);
    // Draining takes each event off the channel once, so results pile up in the members and the
    // returned list is the whole history. Some tests call this just to fill `others`, which keeps
    // the remaining events in arrival order.
    while (auto e = events.receiver.try_recv()) {
      if (auto* s = std::get_if<ev::PushStatus>(&*e)) {
        seen_statuses.push_back(s->message);
      } else {
        others.push_back(std::move(*e));
      }
    }
    return seen_statuses;
  }
  // Counts wakes since the start of the test, not since the last call; other account messages are
  // taken off the channel and dropped.
  std::size_t wakes() {
    testing::settle(ctx);
    while (auto m = account.receiver.try_recv()) {
      if (std::holds_alternative<account::account_msg::Wake>(m->kind)) ++seen_wakes;
    }
    return seen_wakes;
  }

  std::vector<std::string> seen_statuses;
  std::vector<core::EngineEvent> others;
  std::size_t seen_wakes = 0;
};

const std::string kConnecting = "push connecting \u2014 polling until the relay confirms";
const std::string kActive = "push active \u2014 safety-net polling";
// Wraps a reason the way the status event words it; the stored push health carries the bare
// reason.
std::string unavailable(std::string_view why) {
  return "push unavailable (" + std::string(why) + ") \u2014 IDLE/poll";
}

TEST_F(PushTaskFixture, ConnectsWakesOnEveryBindingAndTriggerAndReportsAMissedDeadline) {
  // The last argument is the renewal time, 20 s after the start; the steps below add up their
  // advances to land just before it and then on it.
  provider->answer(PushGrant{"4711", std::nullopt, kStartMs + 3'600'000, kStartMs + 20'000});
  launch();
  wait_paused(0);
  EXPECT_EQ(statuses(), std::vector<std::string>{kConnecting});
  EXPECT_EQ(wakes(), 1u) << "the binding woke the account at once";
  EXPECT_EQ(activity.push_health("acct-1"), account::PushHealth(ph::Connecting{}));

  // The reply is queued while the worker is paused, so the poll that follows the pause finds it. A
  // heartbeat leaves the push connecting; it takes the trigger further down to make it active.
  relay.queue_heartbeat();
  advance(std::chrono::seconds(1));
  wait_paused(1);
  EXPECT_EQ(statuses().size(), 1u) << "still connecting: no new event";

  relay.queue_trigger();
  advance(std::chrono::seconds(1));
  wait_paused(2);
  EXPECT_EQ(statuses(), (std::vector<std::string>{kConnecting, kActive}));
  EXPECT_EQ(wakes(), 2u) << "the trigger woke the account";

  // The next poll is held open; the registration's renewal time (20 s after the start)
  // passes while it runs.
  advance(std::chrono::seconds(1));
  // Three advances of 1 s have passed, so this poll starts at 3 s. Nothing is queued for it, and
  // the relay holds it open.
  wait_polling(3);
  // 3 + 16 = 19 s, one second short of the renewal time, so no new status may appear; the next
  // second reaches 20 s.
  advance(std::chrono::seconds(16));
  EXPECT_EQ(statuses().size(), 2u);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(statuses().back(), unavailable("relay/renewal deadline missed"));
  EXPECT_EQ(wakes(), 3u) << "leaving active wakes the account";
  EXPECT_EQ(activity.push_health("acct-1"),
            account::PushHealth(ph::Unavailable{"relay/renewal deadline missed"}));
  EXPECT_EQ(relay.count(Call::Poll), 3u) << "the step keeps running";

  // The relay call gives up 35 s after it started; the failure is reported and retried in
  // 15 s with a renewal first.
  advance(std::chrono::seconds(18));
  // 20 + 18 = 38 s, which is 35 s after the poll began at 3 s. One sleeper means the failed step
  // has ended and the retry pause has begun.
  ASSERT_TRUE(test::pump_until(ctx, [&] { return settled_with_sleepers(1); }));
  EXPECT_EQ(statuses().back(), unavailable("relay request timed out"));
  // The pause runs from 38 s to 53 s, so at 52 s there must still be a single registration.
  advance(std::chrono::seconds(14));
  EXPECT_EQ(provider->registrations(), 1u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::pump_until(ctx, [&] { return provider->registrations() == 2; }));
  // Index 1 is the second registration. It hands over the grant already held, which makes it a
  // renewal and not a fresh start.
  EXPECT_EQ(provider->registration(1).current->grant_id, "4711");
  // The poll total is still 3: the step that renewed went into its pause without polling.
  wait_paused(3);
  EXPECT_EQ(statuses().back(), unavailable("relay request timed out"))
      << "a failure stays the health until a step succeeds";
  EXPECT_EQ(wakes(), 4u) << "the renewed grant's binding";

  // Unregister ends the provider's watch as well as the relay session, so both are checked below;
  // Release would leave the watch.
  auto handle = begin_stop_cloud(task, PushStop::Unregister);
  ASSERT_TRUE(handle);
  auto done = testing::drive(ctx, *handle);
  // Both outer layers must hold before `**done` is read. That is the worker's own output: empty
  // after a clean teardown, the failure's text after a failed one.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, std::nullopt) << "a clean teardown";
  EXPECT_EQ(provider->stops().size(), 1u);
  EXPECT_EQ(relay.live_sessions(), 0u);
  EXPECT_EQ(statuses().back(), unavailable("push stopped"));
}

TEST_F(PushTaskFixture, AStepPastItsLimitIsReportedAndRetriedAfter15Seconds) {
  provider->hang(&clock);  // a registration that never answers
  launch();
  ASSERT_TRUE(test::pump_until(
      ctx, [&] { return provider->registrations() == 1 && settled_with_sleepers(3); }));
  // The step's limit is 40 s from the launch: at 39 s the status is still connecting, at 40 s the
  // timeout is reported. The retry is then due at 55 s, after 14 + 1 s more.
  advance(std::chrono::seconds(39));
  EXPECT_EQ(statuses(), std::vector<std::string>{kConnecting});
  advance(std::chrono::seconds(1));
  EXPECT_EQ(statuses().back(), unavailable("push operation timed out"));
  advance(std::chrono::seconds(14));
  EXPECT_EQ(provider->registrations(), 1u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::pump_until(ctx, [&] { return provider->registrations() == 2; }));
  // No binding was made and the push was never active, so neither cause of a wake occurred.
  EXPECT_EQ(wakes(), 0u);
}

TEST_F(PushTaskFixture, DroppingTheTaskReleasesTheSessionAndKeepsTheRegistration) {
  launch();
  wait_paused(0);
  EXPECT_EQ(relay.live_sessions(), 1u);
  // The handle is taken out before the task is destroyed, so the worker's end can still be awaited
  // and its output read.
  auto handle = std::move(task->handle);
  task.reset();  // dropped without a stop request
  ASSERT_TRUE(handle);
  auto done = testing::drive(ctx, *handle);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, std::nullopt);
  EXPECT_EQ(relay.live_sessions(), 0u);
  // Dropping acts like a release: the relay session goes, but the provider is not told to stop.
  EXPECT_TRUE(provider->stops().empty());
  EXPECT_EQ(statuses().back(), unavailable("push stopped"));
  EXPECT_EQ(wakes(), 2u) << "the binding, then the return to the account's own polling";
}

TEST_F(PushTaskFixture, TeardownFailureIsTheWorkersOutputAndStopAnswersWithIt) {
  launch();
  wait_paused(0);
  // Set after the push is running, so that the teardown is the part that fails.
  provider->fail_stop(true);
  auto handle = begin_stop_cloud(task, PushStop::Unregister);
  // Beginning a stop empties the task at once, though the worker may still be tearing down behind
  // the handle.
  EXPECT_FALSE(task);
  finish_stop_cloud(ctx.get_executor(), std::move(handle), "acct-1", "signed out", activity,
                    events.sink, 77);
  // The result arrives as an event, so each round drains the channel through `statuses` before
  // looking in `others`.
  ASSERT_TRUE(test::pump_until(ctx, [&] {
    statuses();
    return std::any_of(others.begin(), others.end(),
                       [](const auto& e) { return std::holds_alternative<ev::TaskResult>(e); });
  }));
  EXPECT_EQ(statuses().back(), unavailable("signed out"));
  ASSERT_EQ(others.size(), 2u);
  // The error comes before the result and adds a prefix to the failure's text; the result carries
  // the bare text and the number 77 given to the stop. The final status and health give the reason
  // for the stop, "signed out", not the teardown failure.
  EXPECT_EQ(others[0], core::EngineEvent(ev::Error{"push teardown incomplete: provider push teardown failed"}));
  EXPECT_EQ(others[1], core::EngineEvent(ev::TaskResult{77, false, "provider push teardown failed"}));
  EXPECT_EQ(activity.push_health("acct-1"), account::PushHealth(ph::Unavailable{"signed out"}));
}

// A teardown the relay never answers: the worker gives up at its limit, so a stop is
// answered and reported incomplete instead of hanging with the relay.
struct TeardownLimit {
  PushStop how;
  std::chrono::seconds limit;
  // The bare text of the failure, without the prefix the error event puts before it.
  std::string text;
  std::size_t provider_stops;  // the watch is ended only when unregistering
};

// Joins the push fixture with gtest's parameter interface, so one test body runs for each kind of
// stop.
struct TeardownTimeout : PushTaskFixture, ::testing::WithParamInterface<TeardownLimit> {};

TEST_P(TeardownTimeout, GivesUpWhenTheRelayHoldsTheDeleteAndSaysSo) {
  const TeardownLimit& c = GetParam();
  launch();
  wait_paused(0);
  // Scripted after the first pause, so the session exists and its deletion is what stalls.
  relay.script(Call::Delete, testing::ScriptedReply::stall());
  auto handle = begin_stop_cloud(task, c.how);
  finish_stop_cloud(ctx.get_executor(), std::move(handle), "acct-1", "push turned off", activity,
                    events.sink, 78);
  // Held: the teardown's limit and the relay call's own 35 s limit wait on the clock.
  ASSERT_TRUE(test::pump_until(
      ctx, [&] { return relay.count(Call::Delete) == 1 && settled_with_sleepers(2); }));
  // Checked while the delete is still held: when unregistering, the provider's watch has been
  // ended by then, so a silent relay does not prevent it.
  EXPECT_EQ(provider->stops().size(), c.provider_stops);

  // 24 s for unregistering and 4 s for releasing. Both limits lie below the relay call's 35 s, so
  // it is the teardown's own limit that ends the wait.
  advance(c.limit - std::chrono::seconds(1));
  statuses();
  EXPECT_TRUE(others.empty()) << "not answered before the limit";
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::pump_until(ctx, [&] {
    statuses();
    return others.size() == 2;
  }));
  EXPECT_EQ(others[0], core::EngineEvent(ev::Error{"push teardown incomplete: " + c.text}));
  EXPECT_EQ(others[1], core::EngineEvent(ev::TaskResult{78, false, c.text}));
  const auto seen = statuses();
  // At least the connecting status, the worker's last report and the stop's reason; the checks
  // below read the last two from the end.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 2], unavailable(c.text)) << "the supervisor's final report";
  EXPECT_EQ(seen.back(), unavailable("push turned off"));
  EXPECT_EQ(relay.live_sessions(), 1u) << "the relay never deleted the session";
}

// The last argument names the cases, so the test output shows Unregister and Release in place of
// an index.
INSTANTIATE_TEST_SUITE_P(
    Limits, TeardownTimeout,
    ::testing::Values(
        TeardownLimit{PushStop::Unregister, std::chrono::seconds(25), "push teardown timed out", 1},
        TeardownLimit{PushStop::Release, std::chrono::seconds(5), "push session release timed out",
                      0}),
    [](const auto& info) {
      return std::string(info.param.how == PushStop::Unregister ? "Unregister" : "Release");
    });

TEST_F(PushTaskFixture, GraphLifecycleSignalsForceARegistrationAtOnce) {
  // Replaced before the launch, which hands the provider to the push.
  provider = std::make_shared<test::FakePushProvider>(PushKind::Graph);
  launch();
  wait_paused(0);
  ASSERT_EQ(provider->registrations(), 1u);
  // The clock does not move in this test, so a pause that ends can only have been ended by the
  // signal.
  ASSERT_TRUE(task->lifecycle.try_send(core::PushLifecycleEvent::ReauthorizationRequired));
  // The signal ends the pause: the next step renews the grant it has.
  ASSERT_TRUE(test::pump_until(ctx, [&] { return provider->registrations() == 2; }));
  EXPECT_TRUE(provider->registration(1).current) << "reauthorization renews the subscription";
  // Waits for the pause again, so the next signal meets a resting worker and leads to its own
  // registration.
  wait_paused(0);
  ASSERT_TRUE(task->lifecycle.try_send(core::PushLifecycleEvent::SubscriptionRemoved));
  ASSERT_TRUE(test::pump_until(ctx, [&] { return provider->registrations() == 3; }));
  EXPECT_EQ(provider->registration(2).current, std::nullopt) << "a removed subscription is forgotten";
  wait_paused(0);
  // One bind per registration: the first, the renewal and the new subscription, with one wake for
  // each.
  EXPECT_EQ(relay.count(Call::Bind), 3u);
  EXPECT_EQ(wakes(), 3u) << "every new binding wakes the account";
}

TEST(PushHealth, FromThePushState) {
  // Covered through the tasks above for the live cases; the arithmetic edges here.
  auto provider = std::make_shared<test::FakePushProvider>(PushKind::Gmail);
  // No task and no credential are needed, because the state is read and changed directly and
  // nothing is sent.
  auto push = CloudPush::make(std::make_shared<RelayTransport>(std::make_shared<RelayCredential>()),
                              provider, "https://relay.example", "acct-1");
  ASSERT_TRUE(push);
  EXPECT_EQ(compute_health(**push, kStartMs), account::PushHealth(ph::Connecting{}));
  (*push)->record_timeout("push operation timed out");
  // The time passed in is the same as before, so the change comes from the recorded timeout alone.
  EXPECT_EQ(compute_health(**push, kStartMs),
            account::PushHealth(ph::Unavailable{"push operation timed out"}));
}

}  // namespace
}  // namespace orlin::push
