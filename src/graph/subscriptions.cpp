// Creation, renewal, reuse and removal of Graph change-notification subscriptions.

#include "graph/subscriptions.h"

#include <cstdio>

#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"

namespace orlin::graph {

using core::ProviderError;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;

namespace {

ProviderError remote(std::string_view text) { return ProviderError::remote(std::string(text)); }

// Sub-millisecond digits are dropped, so a grant time can lie up to a millisecond before the
// instant it came from.
std::int64_t to_ms(core::Instant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Cuts the mailbox part off the API base, because subscriptions live at the service root: both
// ".../v1.0/me" and ".../v1.0/users/abc" give ".../v1.0". The user form needs exactly one
// non-empty segment after "/users/" (7 characters), so a trailing slash or a deeper path is an
// error.
Result<std::string, ProviderError> graph_root(std::string_view base) {
  if (base.ends_with("/me")) return std::string(base.substr(0, base.size() - 3));
  const auto at = base.rfind("/users/");
  if (at != std::string_view::npos) {
    const std::string_view rest = base.substr(at + 7);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      return std::string(base.substr(0, at));
    }
  }
  return fail(remote("invalid Graph mailbox API base"));
}

// The resource is relative to the service root: the part of the base after the root and its slash,
// so "me/messages" or "users/abc/messages". A successful graph_root means that slash is there,
// which keeps the substr in range.
Result<std::string, ProviderError> subscription_resource(std::string_view base) {
  auto root = TRY(graph_root(base));
  return std::string(base.substr(root.size() + 1)) + "/messages";
}

// The id is appended unescaped to the request path by subscription_renew and stop_push. With only
// letters, digits, '_' and '-' it stays one path segment and cannot add a slash, a query or an
// escape.
Result<void, ProviderError> validate_subscription_id(std::string_view id) {
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!ok) return fail(remote("invalid Graph subscription id"));
  return {};
}

Result<void, ProviderError> validate_notification_url(std::string_view url) {
  auto refuse = [] {
    return fail(remote("Graph notification URL must be absolute HTTPS without userinfo/fragment"));
  };
  if (!url.starts_with("https://")) return refuse();
  const std::string_view after = url.substr(8);
  // Without a slash, find gives npos and the whole remainder is the authority.
  const std::string_view authority = after.substr(0, after.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find('?') != std::string_view::npos) {
    return refuse();
  }
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
  // refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '#') return refuse();
  }
  return {};
}

// Id and expiry are required, while client state and callback stay unset when the answer lacks
// them. Callers decide what an absent value means: ensure_subscription refuses a new subscription
// without a state, register_push skips the comparison.
Result<GraphSubscription, ProviderError> parse_subscription(const Value& v) {
  auto id = nonempty_string(v, "id");
  if (!id) return fail(remote("subscription response missing id"));
  const std::string* expiry = string_member(v, "expirationDateTime");
  if (!expiry) return fail(remote("subscription response missing expirationDateTime"));
  auto when = parse_rfc3339(*expiry);
  if (!when) {
    return fail(remote("subscription expirationDateTime unparseable: not an RFC 3339 date-time: " +
                       core::json::quote_debug(*expiry)));
  }
  TRY(validate_subscription_id(*id));
  return GraphSubscription{*id, *when, nonempty_string(v, "clientState"),
                           nonempty_string(v, "notificationUrl")};
}

bool client_state_matches(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size() || expected.empty()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differing bits pile up in acc with no early exit, so the loop's length does not tell where
    // the first difference lies.
    acc |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(received[i]);
  }
  return acc == 0;
}

Result<core::Instant, ProviderError> subscription_expiration(core::Instant now,
                                                             std::int64_t lifetime_seconds) {
  if (lifetime_seconds <= 0) return fail(remote("Graph subscription lifetime must be positive"));
  // Whole minutes, rounded down: 90 seconds give 1 minute, and 30 seconds give 0, which the clamp
  // lifts to 1. kSubscriptionLifetimeSeconds gives 10,065 minutes, 15 short of the seven-day cap.
  const std::int64_t minutes = std::clamp<std::int64_t>(lifetime_seconds / 60, 1, 10'080);
  return now + std::chrono::minutes(minutes);
}

std::string format_utc_millis(core::Instant t) {
  using namespace std::chrono;
  // floor rounds towards the past, so even before 1970 the time of day left after removing the
  // days is never negative.
  const auto ms = floor<milliseconds>(t);
  const auto days = floor<std::chrono::days>(ms);
  const year_month_day ymd{days};
  const hh_mm_ss<milliseconds> tod{ms - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                int(tod.minutes().count()), int(tod.seconds().count()),
                int(tod.subseconds().count()));
  return buf;
}

core::Instant GraphBackend::wall_now() const {
  return core::Instant(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall_now().time_since_epoch()));
}

core::ProviderOp<GraphSubscription> GraphBackend::subscription_renew(
    std::string id, std::int64_t lifetime_seconds) {
  CO_TRY_VOID(validate_subscription_id(id));
  CO_TRY(auto expiry, subscription_expiration(wall_now(), lifetime_seconds));
  CO_TRY(auto service, graph_root(root_));
  auto request = HttpRequest::make(HttpMethod::Patch, service + "/subscriptions/" + id);
  request.json_body =
      Value(Value::Object{{"expirationDateTime", Value(format_utc_millis(expiry))}});
  // The expiry was fixed before sending, so a repeated PATCH sets the same value again, unlike a
  // repeated POST, which could create a second subscription.
  CO_TRY(auto response, co_await send_with_retry(std::move(request)));
  CO_TRY(auto answer, parse_json_response(response));
  CO_TRY(auto sub, parse_subscription(answer));
  // Otherwise the caller would go on to keep a grant for a subscription it did not ask about.
  if (sub.id != id) co_return fail(remote("Graph returned a different subscription id"));
  co_return sub;
}

// Lists the existing subscriptions first and renews the one that fits, creating one only when none
// does. An empty state is refused at once because client_state_matches never accepts it.
core::ProviderOp<GraphSubscription> GraphBackend::ensure_subscription(std::string callback,
                                                                      std::string client_state) {
  if (client_state.empty()) co_return fail(remote("missing Graph clientState"));
  CO_TRY_VOID(validate_notification_url(callback));
  CO_TRY(auto service, graph_root(root_));
  CO_TRY(auto resource, subscription_resource(root_));
  CO_TRY(auto response,
         co_await send_with_retry(HttpRequest::make(HttpMethod::Get, service + "/subscriptions")));
  CO_TRY(auto inventory, parse_json_response(response));
  // A match could sit on a further page, and creating without seeing it could leave two
  // subscriptions for one callback.
  if (member(inventory, "@odata.nextLink")) {
    co_return fail(remote("cannot reconcile a paginated Graph subscription inventory"));
  }
  const auto* values = array_member(inventory, "value");
  if (!values) co_return fail(remote("Graph subscription inventory missing value"));
  std::optional<GraphSubscription> found;
  for (const auto& s : *values) {
    const std::string* r = string_member(s, "resource");
    const std::string* url = string_member(s, "notificationUrl");
    // Entries for other resources or callbacks are passed over, not treated as errors. The
    // resource is compared without regard to ASCII case, the callback exactly.
    if (!r || !url || !core::equals_ascii_ci(*r, resource) || *url != callback) continue;
    // An entry that shows no state is still accepted; one that shows a different state ends the
    // call instead of leading to a second subscription.
    if (auto theirs = nonempty_string(s, "clientState");
        theirs && !client_state_matches(client_state, *theirs)) {
      co_return fail(remote("Graph push registration clientState mismatch"));
    }
    if (found) co_return fail(remote("duplicate Graph push registrations require cleanup"));
    CO_TRY(auto parsed, parse_subscription(s));
    found = std::move(parsed);
  }
  // The entry found may be close to expiry, so it is renewed for a full lifetime. A failure here,
  // NotFound included, goes to the caller and nothing is created.
  if (found) co_return co_await subscription_renew(found->id, kSubscriptionLifetimeSeconds);

  // The limit counts bytes and is checked only before creating, so it does not stop the reuse
  // above.
  if (client_state.size() > 128) {
    co_return fail(remote("push subscription refused: clientState must be 1..=128 chars"));
  }
  CO_TRY(auto expiry, subscription_expiration(wall_now(), kSubscriptionLifetimeSeconds));
  auto request = HttpRequest::make(HttpMethod::Post, service + "/subscriptions");
  request.json_body = Value(Value::Object{
      {"changeType", Value("created,updated,deleted")},
      {"notificationUrl", Value(callback)},
      {"lifecycleNotificationUrl", Value(callback)},
      {"resource", Value(resource)},
      {"expirationDateTime", Value(format_utc_millis(expiry))},
      {"clientState", Value(client_state)},
  });
  // This bypasses send_with_retry, so transport errors are mapped here: Auth stays an auth error,
  // every other kind becomes a network error.
  auto sent = co_await transport_->send(std::move(request));
  if (!sent) {
    if (sent.error().kind == rest::graph::TransportError::Kind::Auth) {
      co_return fail(ProviderError::auth(sent.error().text));
    }
    co_return fail(ProviderError::network(sent.error().text));
  }
  CO_TRY(auto created_json, parse_json_response(*sent));
  CO_TRY(auto created, parse_subscription(created_json));
  // A missing state becomes an empty string, which never matches, so a new subscription must echo
  // the state.
  if (!client_state_matches(client_state, created.client_state.value_or(std::string()))) {
    co_return fail(remote("Graph returned mismatched clientState"));
  }
  co_return created;
}

core::ProviderOp<PushGrant> GraphBackend::register_push(PushBootstrap bootstrap,
                                                        std::optional<PushGrant> previous,
                                                        std::int64_t) {
  if (!bootstrap.notification_url)
    co_return fail(remote("relay did not provision a Graph callback"));
  if (!bootstrap.client_state) co_return fail(remote("relay did not provision clientState"));
  const std::string callback = *bootstrap.notification_url;
  const std::string state = *bootstrap.client_state;
  std::optional<GraphSubscription> sub;
  // The id of the previous grant wins over the one in the bootstrap.
  std::optional<std::string> known =
      previous ? std::optional(previous->id) : bootstrap.subscription_id;
  if (known) {
    auto renewed = co_await subscription_renew(*known, kSubscriptionLifetimeSeconds);
    if (renewed) {
      // Only NotFound leads on to ensure_subscription. After any other error the subscription may
      // still exist, so the error is returned and the caller can try again.
      sub = std::move(*renewed);
    } else if (renewed.error().kind() != ProviderError::Kind::NotFound) {
      co_return fail(std::move(renewed).error());
    }
  }
  if (!sub) {
    CO_TRY(auto ensured, co_await ensure_subscription(callback, state));
    sub = std::move(ensured);
  }
  // Covers the renewal path too, where no state or callback has been compared yet. Fields the
  // answer leaves out are not held against it.
  if (sub->client_state && !client_state_matches(state, *sub->client_state)) {
    co_return fail(remote("Graph grant clientState mismatch"));
  }
  if (sub->notification_url && *sub->notification_url != callback) {
    co_return fail(remote("Graph grant points at a different callback"));
  }
  // Both times follow the expiry Graph returned, not the one requested. The default lead is 12
  // hours, so an expiry 6 days 23:45 ahead is due for renewal after 6 days 11:45.
  const SubscriptionRenewalPlan plan;
  co_return PushGrant{sub->id, state, to_ms(sub->expiration),
                      to_ms(plan.renew_due_at(sub->expiration))};
}

core::ProviderOp<void> GraphBackend::stop_push(PushGrant grant) {
  CO_TRY_VOID(validate_subscription_id(grant.id));
  CO_TRY(auto service, graph_root(root_));
  CO_TRY(auto response, co_await send_with_retry(HttpRequest::make(
                            HttpMethod::Delete, service + "/subscriptions/" + grant.id)));
  switch (response.status) {
    case 204:
    // Already gone counts as stopped, so stopping the same grant twice succeeds.
    case 404:
      co_return Result<void, ProviderError>{};
    case 401:
      co_return fail(ProviderError::auth("Graph returned 401"));
    case 429:
      co_return fail(ProviderError::network("Graph rate-limited (429)"));
    // Any other status is a failure, even another 2xx.
    default:
      co_return fail(ProviderError::remote("Graph subscription delete HTTP " +
                                           std::to_string(response.status)));
  }
}

}  // namespace orlin::graph
