/*
 * Checks the schedule against exact delays listed in tables, then against bounds that must hold
 * for a range of attempts and draws. The draws are passed in as plain numbers, so each expected
 * value is fixed and no run depends on randomness.
 */
#include "account/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orlin::account {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(BackoffSchedule, UnjitteredDelaysOfTheConfiguredSchedule) {
  const BackoffSchedule s;  // 1 s, at most 300 s
  struct Case {
    std::uint32_t attempt;
    nanoseconds delay;
  };
  // Attempt 9 is the last one under the maximum, at 2^8 = 256 s; attempt 10 would be 512 s and is
  // cut to 300 s. Attempts 33 and 34 sit on either side of the point where the shift stops
  // growing, and the last row is the largest count the parameter can hold.
  const Case kCases[] = {
      {0, seconds(0)},   {1, seconds(1)},   {2, seconds(2)},     {3, seconds(4)},
      {4, seconds(8)},   {5, seconds(16)},  {6, seconds(32)},    {7, seconds(64)},
      {8, seconds(128)}, {9, seconds(256)}, {10, seconds(300)},  {11, seconds(300)},
      {33, seconds(300)}, {34, seconds(300)}, {4294967295u, seconds(300)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(s.delay_for(c.attempt), c.delay);
  }
}

TEST(BackoffSchedule, JitteredDelays) {
  struct Case {
    std::string name;
    BackoffSchedule schedule;
    std::uint32_t attempt;
    double draw;
    nanoseconds delay;
  };
  const BackoffSchedule configured;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The spread applies to the delay already cut to the maximum: attempt 10 with draw 0 is 300 ×
  // 0.75 = 225 s, where spreading the uncut 512 s first would end at 300 s. Attempt 9 with draw 1
  // is 256 × 1.25 = 320 s, which the second cut brings to 300 s. The last row shows that the
  // maximum wins over the 1 ms floor.
  const Case kCases[] = {
      {"attempt 0 ignores the draw", configured, 0, 0.9, nanoseconds(0)},
      {"attempt 1 low", configured, 1, 0.0, milliseconds(750)},
      {"attempt 1 middle", configured, 1, 0.5, seconds(1)},
      {"attempt 1 high", configured, 1, 1.0, milliseconds(1250)},
      {"draw below 0 acts as 0", configured, 1, -5.0, milliseconds(750)},
      {"draw above 1 acts as 1", configured, 1, 7.0, milliseconds(1250)},
      {"a draw that is not a number gives the floor", configured, 3, nan, milliseconds(1)},
      {"attempt 10 low", configured, 10, 0.0, seconds(225)},
      {"attempt 10 high piles up at the maximum", configured, 10, 1.0, seconds(300)},
      {"attempt 9 high is cut to the maximum", configured, 9, 1.0, seconds(300)},
      {"attempt 9 low", configured, 9, 0.0, seconds(192)},
      {"zero base stays zero", BackoffSchedule{nanoseconds(0), seconds(300)}, 5, 0.0,
       nanoseconds(0)},
      {"base over maximum, low draw", BackoffSchedule{seconds(10), seconds(4)}, 1, 0.0,
       seconds(3)},
      {"base over maximum, middle draw", BackoffSchedule{seconds(10), seconds(4)}, 1, 0.5,
       seconds(4)},
      {"a 1 ns base floors at 1 ms", BackoffSchedule{nanoseconds(1), seconds(1)}, 1, 0.0,
       milliseconds(1)},
      {"the floor is cut to a smaller maximum", BackoffSchedule{nanoseconds(1), nanoseconds(10)},
       1, 0.0, nanoseconds(10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schedule.delay_for_jittered(c.attempt, c.draw), c.delay);
  }
}

TEST(BackoffSchedule, OverflowSaturatesBeforeTheMaximumApplies) {
  // A base whose doubling overflows 64 bits: the saturated count is cut to the maximum.
  const BackoffSchedule big{seconds(1'000'000), nanoseconds(std::numeric_limits<std::int64_t>::max())};
  // The base is 10^15 ns, and 2^32 times that is far beyond 64 bits.
  EXPECT_EQ(big.delay_for(33), big.max);
  EXPECT_EQ(big.delay_for(40), big.delay_for(33));
  // Without overflow the doubling is exact.
  EXPECT_EQ(big.delay_for(2), seconds(2'000'000));
}

TEST(BackoffSchedule, JitterStaysWithinAQuarterAndTheMaximum) {
  const BackoffSchedule s;
  // Attempts 10 to 12 start from a delay already at the maximum, so their upward draws test the
  // second cut.
  for (std::uint32_t attempt = 1; attempt <= 12; ++attempt) {
    const auto plain = s.delay_for(attempt);
    for (double draw : {0.0, 0.1, 0.37, 0.5, 0.8, 0.999}) {
      const auto d = s.delay_for_jittered(attempt, draw);
      EXPECT_LE(d, s.max);
      // The floor here and the ceiling below leave room for rounding to whole nanoseconds.
      EXPECT_GE(d.count(), static_cast<std::int64_t>(std::floor(plain.count() * 0.75)));
      EXPECT_LE(d.count(), static_cast<std::int64_t>(std::ceil(plain.count() * 1.25)));
    }
  }
}

}  // namespace
}  // namespace orlin::account
