/*
 * Converts between model or clock values and the forms kept in columns: instants as milliseconds,
 * importance as text, addresses as JSON.
 */
#include "store/sql.h"

#include <chrono>
#include <limits>

#include "core/settings/account_settings.h"

namespace orlin::store::sql {

std::int64_t to_ms(core::Instant t) {
  // floor rounds down on both sides of the epoch, where a cast would round towards zero: -1 ns
  // gives -1 ms, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::optional<core::Instant> from_ms(std::int64_t ms) {
  // The product below has to fit 64 bits: the limit is 9223372036854, so 9223372036855 ms gives
  // nothing instead of overflowing.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return core::Instant(std::chrono::nanoseconds(ms * 1'000'000));
}

std::string_view importance_text(core::MessageImportance i) { return core::wire_name(i); }

std::optional<core::MessageImportance> importance_from_text(std::string_view s) {
  using I = core::MessageImportance;
  if (s == "high") return I::High;
  if (s == "normal") return I::Normal;
  if (s == "low") return I::Low;
  return std::nullopt;
}

std::optional<std::string> opt_address_json(const std::optional<core::EmailAddress>& a) {
  if (!a) return std::nullopt;
  return core::to_json(*a);
}

std::int64_t now_ms() { return to_ms(std::chrono::system_clock::now()); }

std::string now_rfc3339() {
  return core::settings_timestamp(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace orlin::store::sql
