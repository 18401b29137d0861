/*
 * Judges relay envelopes for one account, provider and session, which `make` fixes. `ingest` runs
 * its checks in order, from size and JSON form through identity, freshness and order to the nonce
 * and Graph state, and returns at the first that fails. It stores the nonce and `seq` only after
 * the last check, so a refusal uses up neither. A Graph validator needs a successful `bind_graph`
 * before it can accept a trigger, while heartbeats pass without one.
 */
#include "push/relay_ingest.h"

#include <limits>

#include "core/json.h"
#include "graph/subscriptions.h"
#include "push/relay_client.h"

namespace orlin::push {
namespace json = core::json;

// `ingest` compares this spelling exactly with the envelope's `provider`, so changing a string
// here changes what is accepted. The return after the switch is reached only by a value outside
// the enumerators.
std::string_view provider_name(PushKind kind) {
  switch (kind) {
    case PushKind::Gmail:
      return "gmail";
    case PushKind::Graph:
      return "graph";
  }
  return "gmail";
}

std::string_view reject_name(RelayReject reject) {
  switch (reject) {
    case RelayReject::Malformed:
      return "Malformed";
    case RelayReject::Version:
      return "Version";
    case RelayReject::Field:
      return "Field";
    case RelayReject::Skew:
      return "Skew";
    case RelayReject::Replay:
      return "Replay";
    case RelayReject::Binding:
      return "Binding";
    case RelayReject::State:
      return "State";
    case RelayReject::Size:
      return "Size";
  }
  return "Malformed";
}

std::string reject_text(RelayReject reject) {
  // The copy into a string is needed because a literal and a string_view cannot be joined with
  // `+`.
  return "relay envelope rejected: " + std::string(reject_name(reject));
}

namespace {

// A linear scan where the first match wins. The pointer leads into the parsed document and must
// not outlive it.
const json::Value* member(const json::Value::Object& object, std::string_view key) {
  for (const auto& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Null stands for both a missing key and a value that is not a string, so callers give the two the
// same reason.
const std::string* string_member(const json::Value::Object& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v ? v->as_string() : nullptr;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A signed 64-bit second count: an unsigned integer that fits, or a negative one.
std::optional<std::int64_t> read_seconds(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) {
    // 9223372036854775808 is one above the signed maximum and would turn negative in the cast
    // below.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  return std::nullopt;
}

// Clamps instead of wrapping. A sum overflows only when both operands have the same sign, so the
// sign of `b` alone tells which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

Result<RelayIngest, RelayReject> RelayIngest::make(std::string account_id, PushKind provider,
                                                   std::string session_id) {
  if (account_id.empty() || !safe_id(session_id)) return fail(RelayReject::Binding);
  return RelayIngest(std::move(account_id), provider, std::move(session_id));
}

Result<void, RelayReject> RelayIngest::bind_graph(std::string subscription_id,
                                                  std::string client_state) {
  // All checks come before the moves, so a refused call leaves an earlier binding whole.
  if (provider_ != PushKind::Graph || !safe_id(subscription_id) || client_state.empty()) {
    return fail(RelayReject::Binding);
  }
  subscription_id_ = std::move(subscription_id);
  client_state_ = std::move(client_state);
  return {};
}

Result<IngestDecision, RelayReject> RelayIngest::ingest(std::string_view text,
                                                        std::int64_t now_seconds) {
  // Runs before the parser, so the limit also bounds parsing work.
  if (text.size() > kEnvelopeLimit) return fail(RelayReject::Size);
  auto parsed = json::parse(text);
  if (!parsed) return fail(RelayReject::Malformed);
  const json::Value::Object* envelope = parsed->as_object();
  if (!envelope) return fail(RelayReject::Version);
  const json::Value* version = member(*envelope, "v");
  // Only a value held as an unsigned integer counts: `1.0` and `"1"` are both refused.
  const auto* v = version ? std::get_if<std::uint64_t>(&version->v) : nullptr;
  if (!v || *v != 1) return fail(RelayReject::Version);

  const std::string* kind = string_member(*envelope, "kind");
  if (!kind || (*kind != "trigger" && *kind != "heartbeat")) return fail(RelayReject::Field);
  const bool trigger = *kind == "trigger";
  const std::string* session = string_member(*envelope, "session_id");
  if (!session || *session != session_id_) return fail(RelayReject::Binding);
  const std::string* account = string_member(*envelope, "account_id");
  if (!account || *account != account_id_) return fail(RelayReject::Binding);
  const std::string* provider = string_member(*envelope, "provider");
  if (!provider || *provider != provider_name(provider_)) return fail(RelayReject::Binding);

  const auto sent_at = read_seconds(member(*envelope, "sent_at"));
  if (!sent_at) return fail(RelayReject::Field);
  // Widened because the subtraction can overflow 64 bits: the smallest `sent_at` minus a
  // `now_seconds` of 1700000000 does not fit.
  const __int128 distance = static_cast<__int128>(*sent_at) - now_seconds;
  if (distance > kEnvelopeSkewSeconds || distance < -kEnvelopeSkewSeconds) {
    return fail(RelayReject::Skew);
  }

  const json::Value* seq_value = member(*envelope, "seq");
  const auto* seq = seq_value ? std::get_if<std::uint64_t>(&seq_value->v) : nullptr;
  if (!seq) return fail(RelayReject::Field);
  // `last_seq_` starts at 0, so the first accepted `seq` is at least 1. Gaps are allowed: 5 may
  // follow 2.
  if (*seq <= last_seq_) return fail(RelayReject::Replay);

  const std::string* nonce = string_member(*envelope, "nonce");
  if (!nonce || nonce->size() != 32) return fail(RelayReject::Field);
  for (const char c : *nonce) {
    if (!is_hex(c)) return fail(RelayReject::Field);
  }

  // Uses the same 300 s as the skew check, so a nonce is held for as long as its envelope could
  // still pass as fresh. One sent at 1000 is kept through 1300 and dropped at 1301.
  std::erase_if(seen_nonces_, [&](const auto& entry) {
    return saturating_add(entry.second, kEnvelopeSkewSeconds) < now_seconds;
  });
  if (seen_nonces_.contains(*nonce)) return fail(RelayReject::Replay);
  // Must follow the pruning, or expired entries would count towards the limit.
  if (seen_nonces_.size() >= kNonceMemory) return fail(RelayReject::Replay);

  if (trigger && provider_ == PushKind::Graph) {
    if (!subscription_id_) return fail(RelayReject::Binding);
    const std::string* subscription = string_member(*envelope, "subscription_id");
    if (!subscription || *subscription != *subscription_id_) return fail(RelayReject::State);
    const std::string* state = string_member(*envelope, "client_state");
    // A missing `client_state` is compared as empty text, which `bind_graph` refuses to store.
    if (!graph::client_state_matches(client_state_, state ? *state : std::string_view()))
      return fail(RelayReject::State);
  }

  // `sent_at` is stored rather than the arrival time, since expiry is counted from it.
  seen_nonces_.emplace(*nonce, *sent_at);
  last_seq_ = *seq;
  if (trigger) return IngestDecision(ingest_decision::Trigger{account_id_});
  return IngestDecision(ingest_decision::Heartbeat{});
}

}  // namespace orlin::push
