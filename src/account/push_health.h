#pragma once
// The cloud-push state of one account as the push worker records it and the account loop
// reads it: not configured (the default), unavailable with a reason, connecting, active,
// renewal overdue. Plain values.

#include <cstdint>
#include <string>
#include <variant>

#include "core/protocol/status.h"

namespace orlin::account {

namespace push_health {
struct NotConfigured {
  bool operator==(const NotConfigured&) const = default;
};
struct Unavailable {
  std::string reason;
  bool operator==(const Unavailable&) const = default;
};
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Active {
  bool operator==(const Active&) const = default;
};
// Carries the grant's renewal time, so a later overdue grant is a different state.
struct RenewalOverdue {
  std::int64_t renew_at_ms = 0;
  bool operator==(const RenewalOverdue&) const = default;
};
}  // namespace push_health

using PushHealth = std::variant<push_health::NotConfigured, push_health::Unavailable,
                                push_health::Connecting, push_health::Active,
                                push_health::RenewalOverdue>;

// The line shown to the host with a `push_status` event.
std::string status_line(const PushHealth& health);
// The state of a `push_status` event.
core::PushState push_state(const PushHealth& health);
inline bool is_active(const PushHealth& health) {
  return std::holds_alternative<push_health::Active>(health);
}

}  // namespace orlin::account
