/*
 * Checks the pacing arithmetic, the ageing of push states and the counting of quiet waits, mostly
 * through tables of inputs and expected results. Nothing here sleeps: intervals are computed from
 * fixed draws, and a manual clock moves push states past their age limit. Most intervals are
 * compared to the exact nanosecond, so expected values must be ones a double can hold. The
 * environment test changes a process-wide variable and unsets it again before it ends.
 */
#include "account/cadence.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orlin::account {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Truncates where the tested code rounds. The two agree here because values such as 50.625 are
// exact in binary; a decimal without that property could differ by a nanosecond.
nanoseconds secs(double s) { return nanoseconds(static_cast<std::int64_t>(s * 1e9)); }

// The draw 0.5 is the unjittered interval.
constexpr double kMiddle = 0.5;

// Each row lists successive streaks, so it shows both the growth by 1.5 and the point where the
// limit takes over. A row should reach its limit if that limit is to be covered.
TEST(AdaptiveCadence, IntervalsByStreakActivityUserBaseAndPush) {
  struct Case {
    std::string name;
    std::uint64_t sync_base;
    bool push_active;
    bool app_active;
    std::vector<double> by_streak;  // seconds for streak 0, 1, 2, ...
  };
  // The user's base replaces only the active base. For 900 and inactive, the interval therefore
  // still starts at 60 s and grows to 60 × 1.5^6 = 683.4375 s; the next step, about 1025 s, is cut
  // to the raised cap of 900 s.
  const Case kCases[] = {
      {"default, active", 0, false, true, {15, 22.5, 33.75, 50.625, 60, 60}},
      {"default, inactive", 0, false, false, {60, 90, 135, 202.5, 300, 300}},
      {"15, active", 15, false, true, {15, 22.5, 33.75, 50.625, 60}},
      {"60, active", 60, false, true, {60, 60, 60}},
      {"60, inactive", 60, false, false, {60, 90, 135, 202.5, 300}},
      {"300, active", 300, false, true, {300, 300}},
      {"900, active", 900, false, true, {900, 900}},
      {"900, inactive", 900, false, false,
       {60, 90, 135, 202.5, 303.75, 455.625, 683.4375, 900, 900}},
      {"default, push, active", 0, true, true, {60, 60, 60}},
      {"default, push, inactive", 0, true, false, {300, 300, 300}},
      {"60, push, active", 60, true, true, {60}},
      {"300, push, active", 300, true, true, {300}},
      {"300, push, inactive", 300, true, false, {300, 300}},
      {"900, push, active", 900, true, true, {900}},
      {"900, push, inactive", 900, true, false, {900, 900}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The user's base goes in before push. Reversed, a choice of 15 would put the active base back
    // to 15 s while push is live, and 900 would leave the idle base at 300 s.
    AdaptiveCadence cadence = AdaptiveCadence{}.with_sync_base(c.sync_base);
    if (c.push_active) cadence = for_push_health(cadence, push_health::Active{});
    for (std::size_t streak = 0; streak < c.by_streak.size(); ++streak) {
      SCOPED_TRACE(streak);
      EXPECT_EQ(cadence.next_delay(c.app_active, static_cast<std::uint32_t>(streak), kMiddle),
                secs(c.by_streak[streak]));
    }
  }
}

TEST(AdaptiveCadence, SpreadStreakLimitAndClampedParameters) {
  const AdaptiveCadence c;
  EXPECT_EQ(c.next_delay(true, 0, 0.0), secs(12));  // 0.8 × 15 s
  // The draw stops just short of 1, giving 17.999994 s. That is 6,000 ns below 18 s and well
  // inside the tolerance of 100,000 ns.
  EXPECT_NEAR(static_cast<double>(c.next_delay(true, 0, 0.999999).count()), 18e9, 1e5);
  EXPECT_EQ(c.next_delay(false, 17, kMiddle), c.next_delay(false, 16, kMiddle));
  // Sixteen steps already give 60 s × 657, about 39,400 s, so the idle cap decides the result
  // however long the streak is.
  EXPECT_EQ(c.next_delay(false, 4'000'000'000u, kMiddle), seconds(300));

  AdaptiveCadence wild = c;
  wild.jitter = 5.0;   // used as 0.9
  wild.growth = 0.5;   // used as 1
  // Growth used as 1 holds the interval at 15 s despite the streak of 3, so only the spread
  // remains: 15 × (1 − 0.9) = 1.5 s here and 15 × 1.9 = 28.5 s at the other end.
  EXPECT_EQ(wild.next_delay(true, 3, 0.0), secs(1.5));
  EXPECT_EQ(wild.next_delay(true, 3, 1.0), secs(28.5));
  wild.jitter = -1.0;  // used as 0
  // With no jitter the draw has no effect, so even 0.0 gives the plain base.
  EXPECT_EQ(wild.next_delay(true, 3, 0.0), seconds(15));

  AdaptiveCadence tiny = c;
  tiny.base = milliseconds(1);
  EXPECT_EQ(tiny.next_delay(true, 0, kMiddle), milliseconds(100)) << "never below 0.1 s";
}

TEST(AdaptiveCadence, StartupStaggerSpansOneActiveBase) {
  const AdaptiveCadence c;
  EXPECT_EQ(c.startup_stagger(0.0), seconds(0));
  EXPECT_EQ(c.startup_stagger(0.5), secs(7.5));
  // A draw above 1 is clamped to 1, so the delay cannot exceed the base.
  EXPECT_EQ(c.startup_stagger(7.0), seconds(15));
  // The stagger ignores the user's base and push.
  EXPECT_EQ(for_push_health(c, push_health::Active{}).startup_stagger(1.0), seconds(60));
}

TEST(AdaptiveCadence, FastPollEnvironmentGivesATenSecondBase) {
  struct Case {
    const char* value;  // null: unset
    nanoseconds base;
  };
  const Case kCases[] = {{"TRUE", seconds(10)}, {"1", seconds(10)}, {"yes", seconds(15)},
                         {"2", seconds(15)},    {"", seconds(15)},  {nullptr, seconds(15)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("ORLIN_MAIL_FAST_OAUTH_POLL", c.value, 1);
    } else {
      ::unsetenv("ORLIN_MAIL_FAST_OAUTH_POLL");
    }
    // Each row needs the variable read afresh; a value cached at the first call would give every
    // later row the first row's base.
    EXPECT_EQ(AdaptiveCadence::from_environment().base, c.base);
  }
  ::unsetenv("ORLIN_MAIL_FAST_OAUTH_POLL");
  ::setenv("ORLIN_MAIL_FAST_OAUTH_POLL", "true", 1);
  // The cadence is a plain value, so the variable can be unset before the intervals are checked.
  const AdaptiveCadence fast = AdaptiveCadence::from_environment();
  ::unsetenv("ORLIN_MAIL_FAST_OAUTH_POLL");
  // Only the active base differs from the defaults: 10 × 1.5^4 = 50.625 s, and the next step,
  // about 75.9 s, is cut to the 60 s active cap.
  const double expected[] = {10, 15, 22.5, 33.75, 50.625, 60};
  for (std::uint32_t streak = 0; streak < 6; ++streak) {
    EXPECT_EQ(fast.next_delay(true, streak, kMiddle), secs(expected[streak]));
  }
}

TEST(AppActivity, SyncBaseAcceptsOnlyTheOfferedValues) {
  AppActivity a = AppActivity::active();
  EXPECT_TRUE(a.is_active());
  for (std::uint64_t ok : {15u, 60u, 300u, 900u, 0u}) EXPECT_TRUE(a.set_sync_base_secs(ok)) << ok;
  // The loop above ends by storing 0, so a distinct value goes in first; a refused call that
  // cleared or overwrote it would then show.
  ASSERT_TRUE(a.set_sync_base_secs(900));
  for (std::uint64_t refused : {30u, 120u, 1u, 901u}) {
    EXPECT_FALSE(a.set_sync_base_secs(refused)) << refused;
    EXPECT_EQ(a.sync_base_secs(), 900u);
  }
  AppActivity copy = a;
  copy.set_active(false);
  EXPECT_FALSE(a.is_active()) << "copies share one record";
}

TEST(AppActivity, PushHealthAgesOutWithoutAHeartbeat) {
  // Declared before the AppActivity, which keeps a pointer to it, so that it is destroyed
  // afterwards.
  core::ManualClock clock;
  AppActivity a = AppActivity::active(clock);
  EXPECT_EQ(a.push_health("x"), PushHealth(push_health::NotConfigured{}));
  a.set_push_health("x", push_health::Active{});
  // One second short of the limit still reads as active; the next advance lands exactly on 60 s
  // and shows that the limit itself counts as missed.
  clock.advance(seconds(59));
  EXPECT_EQ(a.push_health("x"), PushHealth(push_health::Active{}));
  clock.advance(seconds(1));
  EXPECT_EQ(a.push_health("x"), PushHealth(push_health::Unavailable{"push worker heartbeat missed"}));
  // Replaces the stored Active entry, which was still in the map although it read as unavailable.
  a.set_push_health("x", push_health::Connecting{});
  clock.advance(seconds(600));
  EXPECT_EQ(a.push_health("x"), PushHealth(push_health::Connecting{})) << "only active ages out";
  a.remove_push_health("x");
  EXPECT_EQ(a.push_health("x"), PushHealth(push_health::NotConfigured{}));
}

TEST(PushHealth, StatusLinesAndStates) {
  struct Case {
    PushHealth health;
    std::string line;
    core::PushState state;
  };
  // One row for each state, which also guards push_state against a change in the order of the
  // variant's alternatives.
  const Case kCases[] = {
      {push_health::NotConfigured{},
       "push unavailable (relay endpoint/auth not configured) \u2014 IDLE/poll",
       core::PushState::Unavailable},
      {push_health::Unavailable{"no relay"}, "push unavailable (no relay) \u2014 IDLE/poll",
       core::PushState::Unavailable},
      {push_health::Connecting{}, "push connecting \u2014 polling until the relay confirms",
       core::PushState::Renewing},
      {push_health::Active{}, "push active \u2014 safety-net polling", core::PushState::Active},
      {push_health::RenewalOverdue{}, "push renewal overdue \u2014 IDLE/poll",
       core::PushState::Renewing},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(status_line(c.health), c.line);
    EXPECT_EQ(push_state(c.health), c.state);
  }
}

TEST(IdlePlan, BoundsAndQuietCounting) {
  // A zero wait and cap are both lifted to 1 ms, while a wait longer than its cap, 5000 s against
  // 1740 s, is cut down to it.
  const IdlePlan zero(milliseconds(0), milliseconds(0), 2);
  EXPECT_EQ(zero.wait(), milliseconds(1));
  EXPECT_EQ(zero.cap(), milliseconds(1));
  const IdlePlan over(seconds(5000), seconds(1740), 2);
  EXPECT_EQ(over.wait(), seconds(1740));

  using O = IdlePlan::Outcome;
  using A = IdlePlan::Action;
  struct Case {
    std::string name;
    std::uint32_t threshold;
    std::vector<O> outcomes;
    std::vector<A> actions;
  };
  // The error and unsupported rows differ only in the middle outcome. An error clears the count,
  // so the last quiet wait is the first of a new run; unsupported keeps it at 1, so the last one
  // reaches the threshold of 2.
  const Case kCases[] = {
      {"two quiet waits force a cycle", 2, {O::Quiet, O::Quiet, O::Quiet, O::Quiet},
       {A::Wait, A::QuietSync, A::Wait, A::QuietSync}},
      {"changes reset the count", 2, {O::Quiet, O::Changes, O::Quiet, O::Quiet},
       {A::Wait, A::Sync, A::Wait, A::QuietSync}},
      {"an error resets the count", 2, {O::Quiet, O::Error, O::Quiet},
       {A::Wait, A::Failed, A::Wait}},
      {"unsupported leaves the count", 2, {O::Quiet, O::Unsupported, O::Quiet},
       {A::Wait, A::StopWaiting, A::QuietSync}},
      {"threshold 0 never forces", 0, {O::Quiet, O::Quiet, O::Quiet},
       {A::Wait, A::Wait, A::Wait}},
      {"threshold 1 forces every time", 1, {O::Quiet, O::Quiet}, {A::QuietSync, A::QuietSync}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new plan for each row, because the quiet count carries over between calls. The two
    // durations play no part in what observe returns.
    IdlePlan plan(seconds(120), seconds(1740), c.threshold);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(plan.observe(c.outcomes[i]), c.actions[i]) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace orlin::account
