#pragma once
// The checks every envelope from the relay's long poll passes before the daemon acts on it.
//
// An envelope is believed only when it belongs to the current relay session, account and
// provider, is fresh (within 300 s of now), comes in order (`seq` above the last accepted
// one), carries a nonce never seen before and, for a Graph trigger, names the daemon's own
// Graph subscription with its client state. A refused envelope changes nothing (apart from
// forgetting expired nonces), so a correct resend with the same `seq` is still accepted.
// Memory stays bounded: at most 4096 nonces, expired ones dropped before each lookup; a full
// memory refuses new envelopes until some expire.
//
// One validator per relay session, used by one push worker; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/result.h"

namespace orlin::push {

// The provider of an account's push: the Gmail mailbox watch or a Graph subscription.
enum class PushKind : std::uint8_t { Gmail = 0, Graph = 1 };
// "gmail" / "graph", as the relay names them.
std::string_view provider_name(PushKind kind);

enum class RelayReject : std::uint8_t {
  Malformed = 0,  // not JSON
  Version = 1,    // `v` is not 1, or not an object
  Field = 2,      // a field of the wrong type or form
  Skew = 3,       // sent more than 300 s from now
  Replay = 4,     // an old `seq`, a nonce seen before, or the nonce memory is full
  Binding = 5,    // another session, account or provider; bad identifiers
  State = 6,      // a Graph trigger for another subscription or client state
  Size = 7,       // more than 16384 bytes
};
std::string_view reject_name(RelayReject reject);
// "relay envelope rejected: " + the name.
std::string reject_text(RelayReject reject);

namespace ingest_decision {
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};
struct Trigger {
  std::string account_id;  // the relay account id
  bool operator==(const Trigger&) const = default;
};
}  // namespace ingest_decision
using IngestDecision = std::variant<ingest_decision::Heartbeat, ingest_decision::Trigger>;

inline constexpr std::size_t kEnvelopeLimit = 16384;
inline constexpr std::int64_t kEnvelopeSkewSeconds = 300;
inline constexpr std::size_t kNonceMemory = 4096;

class RelayIngest {
 public:
  // `Binding` when the account id is empty or the session id is not a safe identifier.
  static Result<RelayIngest, RelayReject> make(std::string account_id, PushKind provider,
                                               std::string session_id);

  // Graph validators only; a safe subscription id and a non-empty client state, which
  // replace earlier ones. Anything else is `Binding` and changes nothing.
  Result<void, RelayReject> bind_graph(std::string subscription_id, std::string client_state);

  // Judges one envelope's text at `now_seconds` (Unix time).
  Result<IngestDecision, RelayReject> ingest(std::string_view text, std::int64_t now_seconds);

  std::uint64_t last_seq() const { return last_seq_; }
  std::size_t remembered_nonces() const { return seen_nonces_.size(); }

 private:
  RelayIngest(std::string account_id, PushKind provider, std::string session_id)
      : account_id_(std::move(account_id)),
        session_id_(std::move(session_id)),
        provider_(provider) {}

  std::string account_id_;
  std::string session_id_;
  PushKind provider_;
  std::optional<std::string> subscription_id_;
  std::string client_state_;
  std::unordered_map<std::string, std::int64_t> seen_nonces_;  // nonce -> its sent_at
  std::uint64_t last_seq_ = 0;
};

}  // namespace orlin::push
