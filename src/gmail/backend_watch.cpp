// The mailbox watch of cloud push: starting, answering and stopping it.

#include <algorithm>
#include <limits>
#include <string>

#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "gmail/watch.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The sign of b alone tells which end was passed: taking away a positive b can only fall below the
// minimum, a negative one only rise above the maximum. So kMin minus 1 stays kMin, and kMax minus
// -1 stays kMax.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kMin : kMax;
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// Decimal digits with an optional leading sign, fitting 64 signed bits.
std::optional<std::int64_t> signed_digits(std::string_view text) {
  // The sign is taken off first and the digits gathered as an unsigned magnitude, because the
  // magnitude of kMin, 9223372036854775808, does not fit a signed 64-bit value. A bare sign leaves
  // no digits and gives none.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  if (negative) {
    // The negative side reaches one further than the positive, so 9223372036854775808 passes only
    // behind a '-'. It is answered with kMin directly, since negating it as a signed value would
    // overflow.
    if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return std::nullopt;
    return magnitude == static_cast<std::uint64_t>(kMax) + 1
               ? kMin
               : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// An unsigned number above kMax gives none instead of wrapping to a negative one. Strings may
// carry a sign, so "-5" gives -5 here, where as_u64 gives none.
std::optional<std::int64_t> as_i64(const Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (const auto* s = v.as_string()) return signed_digits(*s);
  return std::nullopt;
}

}  // namespace

// The earlier of two moments wins: lead_ms before the expiry, or kDayMs from now. With a lead of
// kDayMs and an expiry 7 * kDayMs away, the candidates are now + 6 * kDayMs and now + kDayMs, so
// the second is returned. An expiry only half of kDayMs away gives a moment already past, which a
// caller has to read as due at once.
std::int64_t WatchRenewalPlan::next_renewal_at_ms(std::int64_t now_ms,
                                                  std::int64_t expiration_ms) const {
  // A negative lead would put the renewal after the expiry, so it counts as zero.
  const std::int64_t lead = lead_ms < 0 ? 0 : lead_ms;
  const std::int64_t before_expiry = saturating_sub(expiration_ms, lead);
  const std::int64_t daily = saturating_add(now_ms, kDayMs);
  return std::min(before_expiry, daily);
}

Result<void, ProviderError> check_watch_request(const WatchRequest& request) {
  const auto refuse = [] {
    return fail(ProviderError::remote("invalid Gmail watch topic/label configuration"));
  };
  const std::string& topic = request.topic_name;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and fall under
  // the 0x20 test; they pass, while spaces, control bytes and DEL are refused.
  for (unsigned char c : topic) {
    if (c <= 0x20 || c == 0x7F) return refuse();
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = topic;
  // Empty pieces are kept, which is what lets the check below see them: "projects//topics/t" gives
  // four pieces with an empty second one, and "projects/p/topics/t/" gives five. Both are refused.
  for (;;) {
    const auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() != 4 || pieces[0] != "projects" || pieces[2] != "topics" || pieces[1].empty() ||
      pieces[3].empty()) {
    return refuse();
  }
  for (const auto& label : request.label_ids) {
    if (core::trim_white_space(label).empty()) return refuse();
  }
  return {};
}

Value watch_request_body(const WatchRequest& request) {
  Value::Object body;
  body.push_back({"topicName", Value(request.topic_name)});
  // Without labels neither key is sent; the filter behaviour is stated only next to the labels it
  // applies to.
  if (!request.label_ids.empty()) {
    Value::Array labels;
    for (const auto& l : request.label_ids) labels.emplace_back(l);
    body.push_back({"labelIds", Value(std::move(labels))});
    body.push_back({"labelFilterBehavior", Value("include")});
  }
  return Value(std::move(body));
}

Result<std::pair<std::uint64_t, std::int64_t>, ProviderError> parse_watch_response(
    const Value& answer) {
  const Value* history = member(answer, "historyId");
  std::optional<std::uint64_t> history_id;
  // A fractional or negative number is no history id; as_u64 takes integers and digit
  // strings with an optional '+'.
  if (history) history_id = as_u64(*history);
  if (!history_id) {
    return fail(ProviderError::remote("users.watch response missing historyId"));
  }
  const Value* expiration = member(answer, "expiration");
  std::optional<std::int64_t> expires = expiration ? as_i64(*expiration) : std::nullopt;
  if (!expires) return fail(ProviderError::remote("users.watch response missing expiration"));
  return std::pair{*history_id, *expires};
}

core::ProviderOp<std::pair<std::uint64_t, std::int64_t>> GmailBackend::watch_start(
    WatchRequest request) {
  // A bad topic or a blank label ends the operation here, before the POST is made.
  CO_TRY_VOID(check_watch_request(request));
  CO_TRY(auto answer, co_await post_json("/watch", watch_request_body(request)));
  co_return parse_watch_response(answer);
}

core::ProviderOp<void> GmailBackend::watch_stop() {
  co_return co_await post_ok("/stop", Value(Value::Object{}));
}

core::ProviderOp<PushGrant> GmailBackend::register_push(PushBootstrap bootstrap,
                                                        std::optional<PushGrant> /*previous*/,
                                                        std::int64_t now_ms) {
  if (!bootstrap.topic) {
    co_return fail(ProviderError::remote("relay did not provision a Gmail topic"));
  }
  // No labels are given, so the request body holds topicName alone.
  CO_TRY(auto started, co_await watch_start(WatchRequest{*bootstrap.topic, {}}));
  const auto [history_id, expiration] = started;
  PushGrant grant;
  grant.grant_id = std::to_string(history_id);
  grant.expires_at_ms = expiration;
  grant.renew_at_ms = WatchRenewalPlan{kDayMs}.next_renewal_at_ms(now_ms, expiration);
  co_return grant;
}

// The grant is not consulted: "/stop" is posted with an empty object, so the request is the same
// whichever grant is passed.
core::ProviderOp<void> GmailBackend::stop_push(PushGrant /*grant*/) {
  co_return co_await watch_stop();
}

}  // namespace orlin::gmail
