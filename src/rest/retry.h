#pragma once
// The retry arithmetic both REST sides share: exponential backoff with a ceiling and the
// reading of an HTTP Retry-After value (RFC 9110 §10.2.3: delay-seconds or an HTTP date).
// Each side wraps these in its own `RetryPolicy` and `parse_retry_after`, so that Gmail and
// Graph code never share a type. Pure; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orlin::rest::retry {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// base (in whole milliseconds) × 2^retry, saturating at the largest 64-bit value, capped
// at `max_delay`.
Duration backoff(Duration base_delay, Duration max_delay, std::uint32_t retry);

// Seconds (optional '+', digits, 64 bits) or an RFC 2822 date-time; a date not later than
// `now` gives zero. None for anything else.
std::optional<Duration> parse_retry_after(std::string_view value, WallTime now);

}  // namespace orlin::rest::retry
