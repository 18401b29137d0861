/*
 * Turns a count of failures into a wait in whole nanoseconds. The jittered form starts from the
 * plain delay, so the maximum is applied once before the spread and again after it.
 */
#include "account/backoff.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orlin::account {

namespace {
// Shifting a 64-bit value by 64 or more is undefined, so the shift is capped well below that.
constexpr std::uint32_t kMaxShift = 32;
}

std::chrono::nanoseconds BackoffSchedule::delay_for(std::uint32_t attempt) const {
  if (attempt == 0) return std::chrono::nanoseconds::zero();
  const std::uint32_t shift = std::min(attempt - 1, kMaxShift);
  const auto base_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
  // Stays at this value when the shift would push bits of the base off the top.
  std::uint64_t nanos = std::numeric_limits<std::uint64_t>::max();
  if (base_ns == 0) {
    nanos = 0;
  } else if (base_ns <= (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    nanos = base_ns << shift;
  }
  // Compared as unsigned: a saturated count is larger than any maximum.
  const auto max_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(max.count(), 0));
  // Returning here keeps the cast below in range, as `max_ns` always fits a signed 64-bit count.
  if (max_ns < nanos) return max;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::chrono::nanoseconds BackoffSchedule::delay_for_jittered(std::uint32_t attempt,
                                                            double draw) const {
  const std::chrono::nanoseconds d = delay_for(attempt);
  if (d == std::chrono::nanoseconds::zero()) return d;
  double seconds = 0.001;
  if (!std::isnan(draw)) {
    const double j = std::clamp(draw, 0.0, 1.0);
    // A draw of 0 gives 0.75, 0.5 gives 1 and 1 gives 1.25.
    const double factor = 1.0 + 0.25 * (2.0 * j - 1.0);
    seconds = std::max(static_cast<double>(d.count()) / 1e9 * factor, 0.001);
  }
  const double nanos = std::round(seconds * 1e9);
  const double max_ns = static_cast<double>(max.count());
  if (nanos >= max_ns) return max;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace orlin::account
