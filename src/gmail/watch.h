#pragma once
// The Gmail mailbox watch behind cloud push: Gmail publishes every change of the mailbox to
// the relay's publish topic until the watch expires (about a week) or is stopped. A watch
// is renewed a day before it expires, and at least once a day.
//
// Pure pieces here; the requests are operations of `GmailBackend`. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"

namespace orlin::gmail {

// Gmail is the first of the two push kinds (Gmail 0, Graph 1).
inline constexpr std::uint8_t kGmailPushKind = 0;
inline constexpr std::int64_t kDayMs = 86'400'000;

// The relay session as the push task hands it over (what a Gmail registration reads).
struct PushBootstrap {
  std::optional<std::string> topic;  // "projects/{project}/topics/{topic}"
  bool operator==(const PushBootstrap&) const = default;
};

// One registration as the push task keeps it; times in milliseconds since the Unix epoch.
struct PushGrant {
  std::string grant_id;                        // the watch's history id in decimal
  std::optional<std::string> subscription_id;  // Gmail has none
  std::int64_t expires_at_ms = 0;
  std::int64_t renew_at_ms = 0;
  bool operator==(const PushGrant&) const = default;
};

struct WatchRequest {
  std::string topic_name;
  std::vector<std::string> label_ids;  // empty: the whole mailbox
  bool operator==(const WatchRequest&) const = default;
};

struct WatchRenewalPlan {
  std::int64_t lead_ms = kDayMs;
  // min(expiration - lead, now + one day), saturating; a negative lead counts as 0.
  std::int64_t next_renewal_at_ms(std::int64_t now_ms, std::int64_t expiration_ms) const;
  bool operator==(const WatchRenewalPlan&) const = default;
};

// Checks the topic form and the labels; the refusal is decided before any request.
Result<void, core::ProviderError> check_watch_request(const WatchRequest& request);
// The body of POST /watch.
core::json::Value watch_request_body(const WatchRequest& request);
// (history id, expiration in ms) of a watch answer.
Result<std::pair<std::uint64_t, std::int64_t>, core::ProviderError> parse_watch_response(
    const core::json::Value& answer);

}  // namespace orlin::gmail
