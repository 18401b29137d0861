#pragma once
// Account TLS trust: the trust settings an account configuration carries (extra
// certificate authorities, confirmed fingerprints of a local IMAP and SMTP bridge on a
// loopback host, an outbound proxy), validated once into an immutable `AccountTrust`, and
// the TLS client configuration every connection of the account is built from.
//
// Trust on first use for a loopback bridge: the first connection to a bridge with a
// self-signed certificate fails verification with `LoopbackCertUntrusted`, whose user text
// ends with the machine-readable trailer
//   [orlin-tofu state=unconfirmed host=<host> sha256=<64 hex>]
// The host application shows the fingerprint, the user confirms it, and the account comes
// back with `imap_loopback_cert_sha256` / `smtp_loopback_cert_sha256` set. From then on
// exactly that certificate is accepted (nothing else about it is checked) and any other
// one fails with `LoopbackPinMismatch` ("state=mismatch ... pinned=<64 hex>"). The daemon
// never records a fingerprint by itself.
//
// How a connection uses this (IMAP and SMTP sessions, the token client, HTTPS transports):
//   1. stream = co_await proxy::connect_tcp(host, port, trust.proxy)
//   2. config = AccountTrust::client_config(trust, host, purpose, RootStore::public_roots())
//      (IMAP passes Imap, SMTP passes Smtp, HTTPS transports Https). With an empty trust
//      and a host that is not a loopback literal this is plain public-root verification.
//   3. asio::ssl::stream<tcp::socket> tls(std::move(stream), *config);
//      prepare_client_ssl(tls.native_handle(), host)  // SNI and the host-name check
//   4. handshake; on failure ask loopback_trust_detail(tls.native_handle()) first and use
//      its text when there is one, otherwise the handshake error's text.
//   5. tls_pin::verify_host_pins(host, verified_chain_der(tls.native_handle())) (tls_pin.h).
//
// Everything here is immutable after construction and shared read-only between
// connections and tasks; no locks.

#include <openssl/types.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/proxy.h"
#include "auth/tls_roots.h"
#include "core/json.h"
#include "core/result.h"

namespace orlin::auth {

// SHA-256 of a certificate's whole DER encoding.
struct CertFingerprint {
  std::array<std::uint8_t, 32> bytes{};

  static CertFingerprint of_der(std::span<const std::uint8_t> der);
  // Exactly 64 characters of [0-9a-f]; otherwise "certificate fingerprint must be 64
  // lowercase hex characters (SHA-256), got N characters" (N in bytes).
  static Result<CertFingerprint, std::string> from_wire_hex(std::string_view text);

  std::string to_hex() const;      // wire form: 64 lowercase hex digits
  std::string to_display() const;  // "AB:CD:..." 32 uppercase pairs, 95 characters
  std::string debug() const;       // "CertFingerprint(<hex>)"

  bool operator==(const CertFingerprint&) const = default;
};

// The trust settings as the account configuration carries them. Absent and null mean the
// same.
struct AccountTrustWire {
  std::optional<std::string> imap_loopback_cert_sha256;
  std::optional<std::string> smtp_loopback_cert_sha256;
  std::optional<std::string> custom_ca_pem;
  std::optional<ProxyWire> proxy;

  bool operator==(const AccountTrustWire&) const = default;
};

// An object with only the four keys above (any other key refused; a key given twice counts
// with its last value), or an array of at most four values in that order.
Result<AccountTrustWire, core::json::Error> read_account_trust_wire(const core::json::Value& v);

// Which confirmed fingerprint applies to a connection.
enum class TrustPurpose : std::uint8_t { Imap, Smtp, Https };

// A shared TLS client configuration; connections hold it for as long as they live.
using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;

struct AccountTrust {
  std::vector<Der> custom_cas;  // bundle order; empty when not set
  std::optional<ProxyConfig> proxy;
  std::optional<CertFingerprint> imap_loopback_cert;
  std::optional<CertFingerprint> smtp_loopback_cert;

  bool operator==(const AccountTrust&) const = default;

  // No custom CA, no proxy, no fingerprint.
  bool empty() const;

  // Validates custom_ca_pem, then proxy ("proxy: " + text), then the IMAP and the SMTP
  // fingerprint ("<key>: " + text); the first failure is returned.
  static Result<AccountTrust, std::string> from_wire(const AccountTrustWire& wire);

  // The configuration of one connection to `host`: the account's CAs are added to `roots`
  // (they extend the public roots, never replace them); a host that is not a loopback
  // literal is verified the standard way (chain and host name) and fingerprints play no
  // part; a loopback literal host gets the trust-on-first-use verifier with the fingerprint
  // `purpose` selects (Https: none). TLS 1.2 at least; no client certificate.
  // Errors: "custom CA could not be used as a trust anchor: ...",
  // "could not build the certificate verifier: ...".
  static Result<TlsClientConfig, std::string> client_config(const AccountTrust& trust,
                                                            std::string_view host,
                                                            TrustPurpose purpose, RootStore roots);
};

using AccountTrustPtr = std::shared_ptr<const AccountTrust>;

// Why an account's trust settings were not accepted: they do not read as the trust record
// (Malformed, the JSON reader's text) or do not validate (Invalid, the validation's text).
struct TrustReadFailure {
  enum class Kind : std::uint8_t { Malformed, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;
  bool operator==(const TrustReadFailure&) const = default;
};

// read_account_trust_wire, then AccountTrust::from_wire: what admitting an account runs.
Result<AccountTrustPtr, TrustReadFailure> read_account_trust(const core::json::Value& v);

// The DER certificates of a PEM bundle of one to eight CERTIFICATE blocks (at most 65536
// bytes), each proven usable as a trust anchor; or the exact refusal text.
Result<std::vector<Der>, std::string> parse_custom_ca_pem(std::string_view text);

// The two failures of the loopback verifier. They travel with the failed handshake and are
// found again by loopback_trust_detail.
struct LoopbackCertUntrusted {
  std::string host;
  CertFingerprint presented;
  int cause = 0;  // the standard verifier's certificate error (an X509_V_ERR_* code)

  std::string text() const;
  bool operator==(const LoopbackCertUntrusted&) const = default;
};

struct LoopbackPinMismatch {
  std::string host;
  CertFingerprint presented;
  CertFingerprint pinned;

  std::string text() const;
  bool operator==(const LoopbackPinMismatch&) const = default;
};

using LoopbackFailure = std::variant<LoopbackCertUntrusted, LoopbackPinMismatch>;

// A DNS name a TLS client may send as its server name, or an IP literal.
bool is_valid_server_name(std::string_view host);

// Sets the server name indication (DNS names only) and the host-name check of the standard
// verifier on a connection about to shake hands. Fails with "invalid server name: " + host
// when the host is neither a DNS name nor an IP literal.
Result<void, std::string> prepare_client_ssl(SSL* ssl, std::string_view host);

// The chain the verifier built for the server's certificate, DER, leaf first up to the trust
// anchor (empty when the server presented none). Pins are checked against this chain, never
// the certificates as the server sent them: a server may append any certificate it likes,
// a pinned one included, without it having signed anything. A confirmed loopback
// certificate is trusted as itself, without a chain: then the leaf alone.
std::vector<Der> verified_chain_der(const SSL* ssl);
// The same chain under its older name, for the callers that still use it: pins never see
// the chain as the server sent it.
inline std::vector<Der> peer_chain_der(const SSL* ssl) { return verified_chain_der(ssl); }

namespace account_trust {

// "localhost" in any ASCII case, an IPv4 literal in 127.0.0.0/8, or the IPv6 literal ::1
// in any written form (without brackets). No name resolution.
bool is_loopback_literal(std::string_view host);

// After a failed handshake on `ssl`: the loopback verifier's failure, if it made one.
std::optional<LoopbackFailure> loopback_failure(const SSL* ssl);

// The user text (with its trailer) of the loopback failure of a failed handshake, or
// nothing when the failure was anything else.
std::optional<std::string> loopback_trust_detail(const SSL* ssl);
std::optional<std::string> loopback_trust_detail(const LoopbackFailure& failure);

}  // namespace account_trust

}  // namespace orlin::auth
