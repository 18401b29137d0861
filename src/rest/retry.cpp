/*
 * Computes how long to wait before repeating a request, from a doubling delay or from the server's
 * own Retry-After value.
 */
#include "rest/retry.h"

#include <limits>

#include "core/text.h"
#include "mime/message.h"
#include "rest/http_wire.h"

namespace orlin::rest::retry {

Duration backoff(Duration base_delay, Duration max_delay, std::uint32_t retry) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Shifting a 64-bit value by 64 or more is undefined, so from retry 64 on the factor is the
  // largest value.
  const std::uint64_t factor = retry < 64 ? (std::uint64_t{1} << retry) : kMax;
  const auto base_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base_delay).count());
  std::uint64_t ms = kMax;
  // The division finds an overflow before it happens, and zero is tested first because it cannot
  // divide. With 500 ms, retry 7 gives 64000 ms, which a 60 s ceiling cuts.
  if (base_ms == 0 || factor <= kMax / base_ms) ms = base_ms * factor;
  const auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(max_delay).count());
  // Compare in milliseconds first: ms may not fit a nanosecond count.
  if (ms >= max_ms) return max_delay;
  return std::chrono::milliseconds(ms);
}

std::optional<Duration> parse_retry_after(std::string_view value, WallTime now) {
  const auto text = core::trim_white_space(value);
  if (auto secs = wire::parse_decimal_u64(text)) {
    // Beyond what a nanosecond duration holds: the longest wait there is.
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000'000);
    // The limit is 9,223,372,036 seconds; above it the conversion to nanoseconds would overflow.
    if (*secs > kMaxSecs) return Duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(*secs));
  }
  if (text.empty()) return std::nullopt;
  auto date = mime::parse_rfc2822_date(text);
  if (!date) return std::nullopt;
  const auto at = std::chrono::time_point_cast<Duration>(*date);
  const auto current = std::chrono::time_point_cast<Duration>(now);
  if (at <= current) return Duration::zero();
  return at - current;
}

}  // namespace orlin::rest::retry
