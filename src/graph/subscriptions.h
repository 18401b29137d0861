#pragma once
// Graph change-notification subscriptions for cloud push: the relay provisions a callback
// URL and a secret client state, the backend creates, renews or reuses the one subscription
// on the mailbox's messages, checks that what Graph returns really is that subscription,
// and says when to renew it. The backend keeps no subscription state; the push task holds
// the grant between calls.
//
// The creating POST goes to the transport exactly once: a lost answer may mean a
// subscription exists, and the next registration finds it in the inventory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::graph {

// The relay session as the push task hands it over (the parts a Graph registration reads).
struct PushBootstrap {
  std::optional<std::string> notification_url;
  std::optional<std::string> client_state;
  std::optional<std::string> subscription_id;
  bool operator==(const PushBootstrap&) const = default;
};

// One registration as the push task keeps it; times in milliseconds since the Unix epoch.
struct PushGrant {
  std::string id;            // the subscription id
  std::string client_state;  // the relay's
  std::int64_t expires_at_ms = 0;
  std::int64_t renew_at_ms = 0;
  bool operator==(const PushGrant&) const = default;
};

// Gmail 0, Graph 1.
inline constexpr std::uint8_t kGraphPushKind = 1;
inline constexpr std::int64_t kSubscriptionLifetimeSeconds = 603'900;

struct GraphSubscription {
  std::string id;
  core::Instant expiration{};
  std::optional<std::string> client_state;
  std::optional<std::string> notification_url;
  bool operator==(const GraphSubscription&) const = default;
};

struct SubscriptionRenewalPlan {
  std::int64_t lead_seconds = 43'200;
  core::Instant renew_due_at(core::Instant expiration) const {
    return expiration - std::chrono::seconds(lead_seconds);
  }
};

Result<std::string, core::ProviderError> graph_root(std::string_view base);
Result<std::string, core::ProviderError> subscription_resource(std::string_view base);
Result<void, core::ProviderError> validate_subscription_id(std::string_view id);
Result<void, core::ProviderError> validate_notification_url(std::string_view url);
Result<GraphSubscription, core::ProviderError> parse_subscription(const core::json::Value& v);
// Constant-time over equal lengths; false for different lengths or empty values.
bool client_state_matches(std::string_view expected, std::string_view received);
// Now plus the lifetime in whole minutes (1 to 10,080).
Result<core::Instant, core::ProviderError> subscription_expiration(core::Instant now,
                                                                   std::int64_t lifetime_seconds);
// "2024-05-01T12:00:00.000Z".
std::string format_utc_millis(core::Instant t);

}  // namespace orlin::graph
