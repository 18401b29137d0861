#pragma once
// Retry delays after consecutive failures: `base` after the first, doubling with each
// further failure, never above `max`; optionally spread by a quarter either way with a
// caller-supplied draw. The schedule keeps no state: the caller counts the failures and
// draws the randomness. Pure functions; any thread.

#include <chrono>
#include <cstdint>

namespace orlin::account {

struct BackoffSchedule {
  std::chrono::nanoseconds base{std::chrono::seconds(1)};
  std::chrono::nanoseconds max{std::chrono::seconds(300)};

  // Attempt 0: zero. Otherwise base × 2^min(attempt − 1, 32), saturating at the largest
  // 64-bit nanosecond count, then cut to `max`.
  std::chrono::nanoseconds delay_for(std::uint32_t attempt) const;
  // `delay_for` times 1 + 0.25 × (2j − 1), j the draw clamped to [0, 1] (a draw that is not
  // a number gives the 1 ms floor), at least 1 ms, rounded to the nanosecond, cut to `max`.
  // A zero unjittered delay stays zero.
  std::chrono::nanoseconds delay_for_jittered(std::uint32_t attempt, double draw) const;

  bool operator==(const BackoffSchedule&) const = default;
};

}  // namespace orlin::account
