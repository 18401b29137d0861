#pragma once
// The public-key pin overlay: after a handshake passed the connection's normal
// verification, `tls_pin::verify_host_pins` compares the SHA-256 digests of the
// SubjectPublicKeyInfo of every presented certificate with the pins of that host
// (a compiled-in list for the system's own cloud API host, plus `host=pin` entries of
// ORLIN_MAIL_TLS_PINS). A host without pins passes untouched.
//
// Fail-closed: one malformed ORLIN_MAIL_TLS_PINS entry (or a value of separators only)
// refuses every connection that reaches the check, whatever its host, until it is fixed.
// ORLIN_MAIL_DISABLE_TLS_PIN=1 (or "true" in any case) switches the overlay off and says
// so once per process on standard error. Both variables are read anew on every call.
//
// Refusal texts begin "tls pin: " or "tls pin mismatch for ". Callers abandon the
// connection with the text. Thread-safe; keeps no state but the notice flag.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "auth/account_trust.h"
#include "core/result.h"

namespace orlin::auth::tls_pin {

using Pin = std::array<std::uint8_t, 32>;

struct EnvPinEntry {
  std::string host;  // ASCII lower case, no trailing dot
  Pin pin{};
  bool operator==(const EnvPinEntry&) const = default;
};

struct EntryError {
  std::string entry;
  std::string message;
  bool operator==(const EntryError&) const = default;
};

// `host` as the connection was opened; `chain` DER, leaf first, possibly empty.
Result<void, std::string> verify_host_pins(std::string_view host, std::span<const Der> chain);

// One trimmed, non-empty entry of ORLIN_MAIL_TLS_PINS.
Result<EnvPinEntry, EntryError> parse_entry(std::string_view entry);

// 43 base64 characters (standard or URL-safe alphabet) with at most one "=".
Result<Pin, std::string> parse_pin(std::string_view text);

// SHA-256 over the SubjectPublicKeyInfo element of a DER certificate; nothing when the
// certificate cannot be walked.
std::optional<Pin> spki_sha256_from_cert_der(std::span<const std::uint8_t> der);

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The compiled-in pinned host and its pins in text form.
std::string_view builtin_pinned_host();
std::span<const std::string_view> builtin_pins();

}  // namespace orlin::auth::tls_pin

namespace orlin::auth {

// The TLS client configuration of a REST or CalDAV transport for an account: nothing when
// the account's trust is empty (the transport keeps its ordinary configuration), otherwise
// AccountTrust::client_config for `host` with the purpose Https over a fresh store of the
// public roots (its error text unchanged).
Result<std::optional<TlsClientConfig>, std::string> account_https_connector(
    const AccountTrust& trust, std::string_view host);

}  // namespace orlin::auth
