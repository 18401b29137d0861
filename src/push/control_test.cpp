/*
 * Drives the cloud push control through its commands and checks what comes out: task results and
 * push statuses on the event channel, the calls a fake relay counted, the stops and registrations
 * a fake provider recorded, and the health kept in the app activity. A fixture wires these
 * together on one io_context and a manual clock, so background work advances while a test pumps
 * the context, and a worker's pause ends when the clock is advanced. Waiting for a request's
 * result is therefore also what runs the workers. The relay credential has to be installed before
 * a start can succeed.
 */
#include "push/control.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "push/fake_provider.h"
#include "push/test_support.h"
#include "testing/async.h"
#include "testing/fake_push_relay.h"

namespace orlin::push {
namespace {

namespace cc = core::client_command;
namespace ev = core::engine_event;
namespace ph = account::push_health;
using Call = testing::FakePushRelay::Call;

// The address equals the one `engine_accounts` holds, so a test that changes only the id, the
// address or the mailbox breaks one condition at a time.
core::AccountConfig gmail_config(std::string id = "acct") {
  core::AccountConfig config;
  config.account_id = core::AccountId{std::move(id)};
  config.email = "user@example.com";
  config.oauth = core::oauth_descriptor::PlatformBrokered{};
  return config;
}

// The control with one Gmail account known to the engine and running in the shell, a fake
// relay and provider, on a manual clock.
struct ControlFixture : ::testing::Test {
  boost::asio::io_context ctx;
  core::ManualClock clock;
  test::LoopbackPki pki;
  // The relay takes its time in seconds from the same manual clock as the worker, so both agree
  // however long the test really runs.
  testing::FakePushRelay relay{pki.leaf(), "relay-bearer", [this] {
                                 return std::chrono::duration_cast<std::chrono::seconds>(
                                            clock.wall_now().time_since_epoch())
                                     .count();
                               }};
  std::shared_ptr<test::FakePushProvider> provider =
      std::make_shared<test::FakePushProvider>(PushKind::Gmail);
  account::AppActivity activity = account::AppActivity::active(clock);
  // No test receives from this channel, so the wakes a supervisor sends stay queued in its 32
  // slots.
  core::Channel<account::AccountMsg> account =
      core::make_channel<account::AccountMsg>(ctx.get_executor(), 32);
  writer::EventChannel events = writer::channel(ctx.get_executor());
  // Declared after the clock, the certificates, the activity and the events it is built from:
  // members are destroyed in reverse order, so the control goes before them.
  CloudPushControl control{activity, events.sink, clock,
                           [this](RelayCredentialPtr credential) {
                             return std::make_shared<RelayTransport>(std::move(credential),
                                                                     pki.tls());
                           }};
  // What the engine knows and what the shell runs are separate lookups, so a test can take an
  // account out of `running` while its registration still matches. `a::b` is in both, so a refusal
  // of it comes from the id itself.
  std::map<std::string, std::string> engine_accounts{{"acct", "user@example.com"},
                                                     {"a::b", "user@example.com"}};
  std::set<std::string> running{"acct", "a::b"};
  std::optional<std::string> provider_refusal;
  std::size_t providers_built = 0;
  // The callbacks read the fixture's members when they are called, so changing `running` or
  // `provider_refusal` between two commands is enough to affect the next start.
  CloudPushDeps deps{
      [this](const std::string& id) -> std::optional<std::string> {
        auto it = engine_accounts.find(id);
        if (it == engine_accounts.end()) return std::nullopt;
        return it->second;
      },
      [this](const std::string& id) -> std::optional<account::AccountSender> {
        if (!running.contains(id)) return std::nullopt;
        return account.sender;
      },
      [this](const core::AccountConfig&) -> Result<CloudPushProviderPtr, std::string> {
        if (provider_refusal) return fail(*provider_refusal);
        ++providers_built;
        // Accounts share this one provider object, so its recorded registrations and stops add up
        // over the whole test.
        return CloudPushProviderPtr(provider);
      }};

  // The body runs before the members are destroyed, so the context, the relay and the provider
  // still exist while the release finishes.
  ~ControlFixture() override {
    // Pushes still running release their sessions as the control goes.
    auto released = core::spawn(ctx.get_executor(), control.release_all());
    (void)testing::drive(ctx, released);
  }

  std::vector<core::EngineEvent> drain() {
    testing::settle(ctx);
    return writer::take_queued(events.receiver);
  }
  // The task_result of request `id`, waiting for it.
  ev::TaskResult result(std::uint64_t id) {
    // An earlier wait may have taken this answer out of the channel already, so look in `seen`
    // first. If 11 was answered while waiting for 10, `result(11)` returns here. A reused id would
    // get its old answer back, so ids must be unique within a test.
    std::optional<ev::TaskResult> found;
    for (const auto& e : seen) {
      if (auto* r = std::get_if<ev::TaskResult>(&e); r && r->request_id == id) return *r;
    }
    EXPECT_TRUE(test::pump_until(ctx, [&] {
      for (auto& e : writer::take_queued(events.receiver)) {
        if (auto* r = std::get_if<ev::TaskResult>(&e); r && r->request_id == id) found = *r;
        // The whole batch is kept, not just the match, so other results and statuses remain for
        // later calls. The move comes last because `r` points into `e`.
        seen.push_back(std::move(e));
      }
      return found.has_value();
    }));
    // `EXPECT_TRUE` does not leave the function, so a wait that ran out returns a failed result
    // the caller can still compare.
    return found.value_or(ev::TaskResult{id, false, "no answer"});
  }
  void install() {
    // Uses request id 1, which a test must not take for a request of its own.
    control.set_credential(cc::SetPushRelayCredential{1, relay.origin(), "relay-bearer"});
    ASSERT_EQ(result(1), (ev::TaskResult{1, true, std::nullopt}));
  }
  void start(std::uint64_t id, core::AccountConfig config, std::string relay_id = "relay-acct") {
    control.start(ctx.get_executor(), cc::StartCloudPush{id, std::move(config), std::move(relay_id)},
                  deps);
  }

  std::vector<core::EngineEvent> seen;
};

// Works from the missing credential to the provider that cannot be built, changing one condition
// at a time, and ends by checking that no refused start left a worker behind or reached the relay.
TEST_F(ControlFixture, StartRefusalsInOrder) {
  start(10, gmail_config());
  EXPECT_EQ(result(10).error, "push relay credential not installed");
  control.set_credential(cc::SetPushRelayCredential{2, "https://relay.example/path", "tok"});
  EXPECT_EQ(result(2).error,
            "push relay origin must be an https origin (no path, userinfo, query or fragment)");
  install();

  struct Case {
    const char* name;
    std::function<core::AccountConfig()> config;
    std::string relay_id;
    const char* error;
  };
  const std::vector<Case> kCases = {
      {"unknown", [] { return gmail_config("nobody"); }, "r", "push account not registered"},
      {"other email",
       [] {
         auto c = gmail_config();
         c.email = "other@example.com";
         return c;
       },
       "r", "push account configuration does not match the local account"},
      {"imap",
       [] {
         auto c = gmail_config();
         c.oauth.reset();
         return c;
       },
       "r", "cloud push needs a Gmail or Microsoft 365 account; IMAP keeps IDLE"},
      {"shared mailbox",
       [] {
         auto c = gmail_config();
         c.mailbox_address = "team@example.com";
         return c;
       },
       "r", "shared and delegated mailboxes stay on polling"},
      {"delegated id", [] { return gmail_config("a::b"); }, "r",
       "shared and delegated mailboxes stay on polling"},
      {"relay id", [] { return gmail_config(); }, "relay.acct", "relay account id is malformed"},
  };
  // Incremented before each start: the six cases use 21 to 26, the absent loop 27 and the refused
  // provider 28, so `result` cannot find an earlier answer.
  std::uint64_t id = 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start(++id, c.config(), c.relay_id);
    EXPECT_EQ(result(id).error, c.error);
  }
  // The engine still knows the account; only its sender is missing, which has an error of its own.
  running.erase("acct");
  start(++id, gmail_config());
  EXPECT_EQ(result(id).error, "push account loop absent");
  // Restored so that the next start gets past the sender lookup and reaches the provider factory.
  running.insert("acct");
  provider_refusal = "the account's OAuth token store is unavailable";
  start(++id, gmail_config());
  EXPECT_EQ(result(id).error, "the account's OAuth token store is unavailable");
  EXPECT_FALSE(control.is_running("acct"));
  EXPECT_EQ(relay.requests().size(), 0u);
}

TEST_F(ControlFixture, StartRunsOncePerAccountAndStopUnregisters) {
  install();
  start(10, gmail_config());
  EXPECT_EQ(result(10), (ev::TaskResult{10, true, std::nullopt}));
  // An accepted start does not promise a bind yet, so wait for one; the second start then meets a
  // push that has its session.
  ASSERT_TRUE(test::pump_until(ctx, [&] { return relay.bound_grant().has_value(); }));
  start(11, gmail_config(), "another-relay-id");
  EXPECT_EQ(result(11), (ev::TaskResult{11, true, std::nullopt}));
  EXPECT_EQ(providers_built, 1u) << "the running worker is kept";
  EXPECT_EQ(relay.count(Call::Create), 1u);

  // A reason of blanks counts as none, and the refusal must leave the worker running.
  control.stop(ctx.get_executor(), cc::StopCloudPush{12, core::AccountId{"acct"}, "   "}, deps);
  EXPECT_EQ(result(12).error, "stop_cloud_push needs a user-facing reason");
  EXPECT_TRUE(control.is_running("acct"));

  control.stop(ctx.get_executor(), cc::StopCloudPush{13, core::AccountId{"acct"}, " paused "}, deps);
  EXPECT_EQ(result(13), (ev::TaskResult{13, true, std::nullopt}));
  // These checks need no pumping: the answer to a stop is sent after the teardown, so the
  // registration, the session and the health are settled by now. The reason ` paused ` arrives
  // trimmed.
  EXPECT_EQ(provider->stops().size(), 1u) << "stop ends the provider registration";
  EXPECT_EQ(relay.live_sessions(), 0u);
  EXPECT_FALSE(control.is_running("acct"));
  EXPECT_EQ(activity.push_health("acct"), account::PushHealth(ph::Unavailable{"paused"}));
  // Several statuses are sent on the way, the supervisor's own `push stopped` among them, so only
  // the last one shows that the caller's reason wins.
  const auto* last_status = [&]() -> const ev::PushStatus* {
    const ev::PushStatus* out = nullptr;
    for (const auto& e : seen) {
      if (auto* s = std::get_if<ev::PushStatus>(&e)) out = s;
    }
    return out;
  }();
  ASSERT_TRUE(last_status);
  EXPECT_EQ(*last_status, (ev::PushStatus{core::AccountId{"acct"}, core::PushState::Unavailable,
                                          "push unavailable (paused) \u2014 IDLE/poll"}));

  // Stopping an account without a push still records the reason.
  control.stop(ctx.get_executor(), cc::StopCloudPush{14, core::AccountId{"acct"}, "again"}, deps);
  EXPECT_EQ(result(14), (ev::TaskResult{14, true, std::nullopt}));
  EXPECT_EQ(activity.push_health("acct"), account::PushHealth(ph::Unavailable{"again"}));
  control.stop(ctx.get_executor(), cc::StopCloudPush{15, core::AccountId{"gone"}, "x"}, deps);
  EXPECT_EQ(result(15).error, "push account not registered");
}

TEST_F(ControlFixture, ShutdownReleasesAndRemovalUnregisters) {
  install();
  engine_accounts["acct2"] = "user@example.com";
  running.insert("acct2");
  start(10, gmail_config());
  start(11, gmail_config("acct2"));
  EXPECT_TRUE(result(10).ok);
  EXPECT_TRUE(result(11).ok);
  ASSERT_TRUE(test::pump_until(ctx, [&] { return relay.count(Call::Bind) == 2; }));
  // A worker in its pause holds one sleeper, while one inside a step holds at least two, the step
  // limit and the watchdog branch. Two in total therefore fit both workers having finished their
  // first step.
  ASSERT_TRUE(test::pump_until(ctx, [&] { return clock.pending_sleepers() == 2; }));

  // A removal carries no request id to wait for, so its effects are awaited one by one.
  control.account_removed(ctx.get_executor(), "acct2");
  ASSERT_TRUE(test::pump_until(ctx, [&] { return provider->stops().size() == 1; }));
  ASSERT_TRUE(test::pump_until(ctx, [&] { return relay.live_sessions() == 1; }));
  // The teardown ends with the removed account's push health gone (it was set before).
  ASSERT_TRUE(test::pump_until(ctx, [&] {
    return activity.push_health("acct2") == account::PushHealth(ph::NotConfigured{});
  }));
  // A worker reports before each step. This one's first report was made without a grant, and with
  // the clock at rest no second step has begun, so `Connecting` still stands although the session
  // is bound.
  EXPECT_EQ(activity.push_health("acct"), account::PushHealth(ph::Connecting{}));

  auto released = core::spawn(ctx.get_executor(), control.release_all());
  ASSERT_TRUE(testing::drive(ctx, released));
  EXPECT_EQ(relay.live_sessions(), 0u);
  EXPECT_EQ(provider->stops().size(), 1u) << "shutdown keeps the provider registration";
  EXPECT_FALSE(control.is_running("acct"));
}

TEST_F(ControlFixture, LifecycleSignals) {
  install();
  control.lifecycle(cc::CloudPushLifecycle{10, core::AccountId{"acct"},
                                           core::PushLifecycleEvent::SubscriptionRemoved});
  EXPECT_EQ(result(10).error, "no push worker is running for this account");
  start(11, gmail_config());
  EXPECT_TRUE(result(11).ok);
  ASSERT_TRUE(test::pump_until(ctx, [&] { return relay.count(Call::Bind) == 1; }));
  // Nothing runs between these commands, so the worker takes none of them yet.
  for (std::uint64_t id = 12; id < 16; ++id) {
    control.lifecycle(cc::CloudPushLifecycle{id, core::AccountId{"acct"},
                                             core::PushLifecycleEvent::SubscriptionRemoved});
  }
  control.lifecycle(cc::CloudPushLifecycle{16, core::AccountId{"acct"},
                                           core::PushLifecycleEvent::ReauthorizationRequired});
  // Taken without running the context: the answers must be there already, which shows that a
  // lifecycle command is answered at once and does not wait for the worker.
  const auto events_now = writer::take_queued(events.receiver);
  std::vector<ev::TaskResult> answers;
  for (const auto& e : events_now) {
    if (auto* r = std::get_if<ev::TaskResult>(&e)) answers.push_back(*r);
  }
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(answers[i].ok);
  EXPECT_EQ(answers[4].error, "push worker is busy; the signal will be re-sent");
  // A Gmail watch has no lifecycle: the worker drops the signals and registers nothing new.
  relay.queue_heartbeat();
  // The worker may reach its pause only after the clock moved (the bind's answer is read on
  // this context, after the commands above), so the clock moves a second at a time, well
  // inside the relay call's own limit, until the next step polls.
  int moves = 0;
  // Set one second back so that the first pass may move the clock at once. Later moves are at
  // least 100 ms of real time apart, which gives the worker time to act on each reading.
  auto last_move = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(test::pump_until(ctx, [&] {
    if (relay.count(Call::Poll) >= 1) return true;
    // Twenty moves add at most 20 s, less than the 40 s a step may take but far more than the 1 s
    // pause after a good step.
    if (moves < 20 && std::chrono::steady_clock::now() - last_move >= std::chrono::milliseconds(100)) {
      clock.advance(std::chrono::seconds(1));
      ++moves;
      last_move = std::chrono::steady_clock::now();
    }
    return false;
  }));
  // By the time a poll is counted the queued signals have been applied, so a count of one means
  // they caused no new registration.
  EXPECT_EQ(provider->registrations(), 1u);
}

}  // namespace
}  // namespace orlin::push
