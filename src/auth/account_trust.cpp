/*
 * Turns an account's JSON trust settings into a validated AccountTrust and builds from it the TLS
 * client context for a connection. Settings pass through read_account_trust_wire for shape and
 * AccountTrust::from_wire for content; client_config then combines them with the caller's roots
 * and, for a loopback host, puts tofu_verify around the standard check. That callback leaves its
 * reason for refusing in the SSL object's ex_data, where loopback_trust_detail finds it after the
 * handshake. prepare_client_ssl has to run before the handshake and verified_chain_der after it.
 * The config must outlive the connection, since the callback points into it.
 */
#include "auth/account_trust.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "auth/codec.h"
#include "core/json_fields.h"
#include "core/text.h"

namespace orlin::auth {

namespace json = core::json;
namespace ssl = boost::asio::ssl;

namespace {

constexpr std::size_t kMaxBundleBytes = 65536;
// Checked after the whole text has been parsed, so a format fault is reported before an excess
// count.
constexpr std::size_t kMaxBundleCerts = 8;
// The order is a contract: a key's position is the index read_trust_field switches on and also its
// place in the array form of the record. Moving an entry without moving its case would store
// values in the wrong field.
constexpr std::string_view kTrustKeys[] = {"imap_loopback_cert_sha256", "smtp_loopback_cert_sha256",
                                           "custom_ca_pem", "proxy"};

// ---- the failure record that travels with a failed handshake ----

void free_failure(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                  void* /*argp*/) {
  // OpenSSL calls this when an SSL is freed, with a null ptr for a connection that recorded no
  // failure; deleting null does nothing.
  delete static_cast<LoopbackFailure*>(ptr);
}

int failure_index() {
  // Registered once, on first use, for the whole process. The function-local static makes that
  // first call thread-safe, and readers and writers must share this index to reach the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_failure);
  return index;
}

void record_failure(SSL* ssl, LoopbackFailure failure) {
  // The slot owns its record, and ex_data does not free a value that is overwritten, so an earlier
  // one is deleted first.
  delete static_cast<LoopbackFailure*>(SSL_get_ex_data(ssl, failure_index()));
  SSL_set_ex_data(ssl, failure_index(), new LoopbackFailure(std::move(failure)));
}

// Certificate errors that mean the issuer is not among the trust anchors.
bool issuer_unknown(int err) {
  // The answer only picks the wording in LoopbackCertUntrusted::text; the handshake has failed
  // either way. X509_V_ERR_CERT_HAS_EXPIRED, for one, falls to the default and reads as "failed
  // verification".
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

// The verifier of a connection to a loopback host: the confirmed fingerprint when there is
// one, otherwise the standard check with its failure wrapped for the host application.
struct LoopbackTofuVerifier {
  std::string host;
  std::optional<CertFingerprint> pin;
};

int tofu_verify(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* verifier = static_cast<const LoopbackTofuVerifier*>(arg);
  // OpenSSL keeps the connection in the store context under this index. The failure is recorded on
  // the SSL and not in the verifier, which belongs to a configuration that several connections may
  // share.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (!leaf || !ssl) return 0;
  // With a null output pointer i2d_X509 allocates the buffer itself, and OPENSSL_free has to
  // release it. The hash is taken before the branches because both failure records carry it.
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return 0;
  const CertFingerprint presented = CertFingerprint::of_der({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  if (verifier->pin) {
    // A confirmed certificate is trusted as itself: issuer, chain, name and dates of a
    // bridge's self-signed certificate play no part.
    if (presented == *verifier->pin) return 1;
    record_failure(ssl, LoopbackPinMismatch{verifier->host, presented, *verifier->pin});
    // X509_verify_cert has not run on this path, so the error code has to be set by hand.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const int ok = X509_verify_cert(store_ctx);
  if (ok > 0) return ok;
  const int err = X509_STORE_CTX_get_error(store_ctx);
  // A negative result means the check itself could not run. There is then no verdict on the
  // certificate, so no record is made and the user is not invited to confirm it.
  if (ok == 0 && err != X509_V_OK) {
    record_failure(ssl, LoopbackCertUntrusted{verifier->host, presented, err});
  }
  return ok;
}

// A configuration and the verifier its callback points at, alive together.
struct ConfigHolder {
  ssl::context context{ssl::context::tls_client};
  LoopbackTofuVerifier verifier;
};

bool parse_v4(std::string_view host, in_addr& out) {
  // inet_pton needs a terminated string, hence the copy, and returns 1 only for a full dotted
  // quad: "127.1" is not an address here.
  return inet_pton(AF_INET, std::string(host).c_str(), &out) == 1;
}
bool parse_v6(std::string_view host, in6_addr& out) {
  return inet_pton(AF_INET6, std::string(host).c_str(), &out) == 1;
}
bool is_ip_literal(std::string_view host) {
  in_addr a4{};
  in6_addr a6{};
  return parse_v4(host, a4) || parse_v6(host, a6);
}

// A name a TLS client may send as its server name: ASCII labels of letters, digits, "-" and
// "_", each 1..63 bytes and not starting or ending with "-", at most 253 bytes, one trailing
// dot allowed, and a last label that is not all digits (that would be an address).
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  // The bound is <= so that a dot left at the end yields one more, empty label. For "a.." one dot
  // is dropped above, start then reaches 2, the size of "a.", and the empty label is refused.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    last_all_digits = true;
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

Result<std::optional<std::string>, json::Error> read_opt_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

Result<void, json::Error> read_trust_field(AccountTrustWire& w, std::size_t index,
                                           const json::Value& v) {
  switch (index) {
    case 0:
      w.imap_loopback_cert_sha256 = TRY(read_opt_string(v));
      break;
    case 1:
      w.smtp_loopback_cert_sha256 = TRY(read_opt_string(v));
      break;
    case 2:
      w.custom_ca_pem = TRY(read_opt_string(v));
      break;
    case 3:
      // Null is handled before read_proxy_wire is called, so it leaves the field unset instead of
      // being read as a proxy record.
      if (v.is_null())
        w.proxy.reset();
      else
        w.proxy = TRY(read_proxy_wire(v));
      break;
  }
  return {};
}

}  // namespace

// ---- CertFingerprint ----

CertFingerprint CertFingerprint::of_der(std::span<const std::uint8_t> der) {
  return CertFingerprint{sha256(der)};
}

Result<CertFingerprint, std::string> CertFingerprint::from_wire_hex(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // One text serves both refusals, so a string of the right length with a bad character also
  // reports "got 64 characters".
  const auto refuse = [&] {
    return fail(fmt::format(
        "certificate fingerprint must be 64 lowercase hex characters (SHA-256), got {} characters",
        text.size()));
  };
  if (text.size() != 64) return refuse();
  CertFingerprint out;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    // "a3" gives hi = 10 and lo = 3, so 10 << 4 | 3 = 163. Uppercase digits are refused before
    // this point, which leaves each fingerprint a single wire form.
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string CertFingerprint::to_hex() const { return hex_lower(bytes); }

std::string CertFingerprint::to_display() const {
  std::string out;
  // 32 pairs of two digits and 31 colons: 64 + 31 = 95.
  out.reserve(95);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

std::string CertFingerprint::debug() const { return "CertFingerprint(" + to_hex() + ")"; }

// ---- the wire record ----

Result<AccountTrustWire, json::Error> read_account_trust_wire(const json::Value& v) {
  AccountTrustWire w;
  if (const auto* arr = v.as_array()) {
    if (arr->size() > 4) return fail(json::invalid_length(arr->size(), "fewer elements in array"));
    // A shorter array is accepted and leaves the remaining fields unset.
    for (std::size_t i = 0; i < arr->size(); ++i) TRY(read_trust_field(w, i, (*arr)[i]));
    return w;
  }
  const auto* obj = v.as_object();
  if (!obj) return fail(json::invalid_type(v, "struct AccountTrustWire"));
  // Values are only noted in the first pass and read in the second. An unknown key is thus refused
  // before any value is read, an overwritten duplicate is never read even if its type is wrong,
  // and the first bad value reported follows the order of kTrustKeys, not that of the document.
  std::array<const json::Value*, 4> seen{};
  for (const auto& m : *obj) {
    std::size_t k = 0;
    while (k < 4 && kTrustKeys[k] != m.key) ++k;
    if (k == 4) {
      return fail(json::custom(
          fmt::format("unknown field `{}`, expected one of `imap_loopback_cert_sha256`, "
                      "`smtp_loopback_cert_sha256`, `custom_ca_pem`, `proxy`",
                      m.key)));
    }
    seen[k] = &m.value;  // last value wins
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (seen[k]) TRY(read_trust_field(w, k, *seen[k]));
  }
  return w;
}

Result<AccountTrustPtr, TrustReadFailure> read_account_trust(const json::Value& v) {
  auto wire = read_account_trust_wire(v);
  if (!wire) return fail(TrustReadFailure{TrustReadFailure::Kind::Malformed, wire.error().text()});
  auto trust = AccountTrust::from_wire(*wire);
  if (!trust) return fail(TrustReadFailure{TrustReadFailure::Kind::Invalid, trust.error()});
  return AccountTrustPtr(std::make_shared<const AccountTrust>(std::move(*trust)));
}

// ---- the PEM bundle ----

Result<std::vector<Der>, std::string> parse_custom_ca_pem(std::string_view text) {
  if (text.size() > kMaxBundleBytes) {
    return fail(
        fmt::format("custom CA bundle is {} bytes; the limit is {}", text.size(), kMaxBundleBytes));
  }
  std::vector<Der> certs;
  std::optional<std::string> open_label;
  std::string body;
  std::size_t pos = 0;
  // A text ending in a newline gets one more pass with an empty line, which is skipped; without a
  // final newline the last line is still handled before the break.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) {
      // The length test keeps prefix and suffix from overlapping: 11 + 5 = 16 characters. In
      // "-----BEGIN CERTIFICATE-----", 27 long, the label is the 27 - 16 = 11 characters from
      // position 11.
      if (line.size() >= 16 && line.starts_with("-----BEGIN ") && line.ends_with("-----")) {
        if (open_label) return fail(std::string("custom CA bundle has a PEM block inside another"));
        open_label = std::string(line.substr(11, line.size() - 16));
        body.clear();
      } else if (line.size() >= 14 && line.starts_with("-----END ") && line.ends_with("-----")) {
        const std::string_view label = line.substr(9, line.size() - 14);
        if (!open_label) return fail(std::string("custom CA bundle has an END line with no BEGIN"));
        if (label != *open_label) {
          return fail(
              fmt::format("custom CA bundle: BEGIN {} closed by END {}", *open_label, label));
        }
        // The label is judged before the body is decoded, so key material is never decoded and the
        // refusal names only the label.
        if (label != "CERTIFICATE") {
          return fail(fmt::format(
              "custom CA bundle contains a {} block \u2014 only CERTIFICATE blocks are accepted (a "
              "private key must never be imported here)",
              label));
        }
        auto der = base64_std_decode(body);
        if (!der) return fail("custom CA certificate is not valid base64: " + der.error());
        certs.push_back(std::move(*der));
        open_label.reset();
        body.clear();
      } else if (!open_label) {
        return fail(std::string("custom CA bundle has text outside a PEM block"));
      } else {
        body.append(line);
      }
    }
    if (last) break;
  }
  if (open_label) return fail(std::string("custom CA bundle has an unterminated PEM block"));
  if (certs.empty()) return fail(std::string("custom CA bundle contains no CERTIFICATE block"));
  if (certs.size() > kMaxBundleCerts) {
    return fail(fmt::format("custom CA bundle holds {} certificates; the limit is {}", certs.size(),
                            kMaxBundleCerts));
  }
  // Decoding proves only the base64. Adding each certificate to a throwaway store shows whether it
  // can serve as an anchor before the settings are accepted; the number in the error counts from
  // 1.
  RootStore scratch;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (auto added = scratch.add_der(certs[i]); !added) {
      return fail(fmt::format("custom CA certificate #{} cannot be used as a trust anchor: {}",
                              i + 1, added.error()));
    }
  }
  return certs;
}

// ---- AccountTrust ----

bool AccountTrust::empty() const {
  return custom_cas.empty() && !proxy && !imap_loopback_cert && !smtp_loopback_cert;
}

Result<AccountTrust, std::string> AccountTrust::from_wire(const AccountTrustWire& wire) {
  AccountTrust out;
  // A bundle that is present but empty is not treated as unset: the parser refuses it for having
  // no CERTIFICATE block.
  if (wire.custom_ca_pem) out.custom_cas = TRY(parse_custom_ca_pem(*wire.custom_ca_pem));
  if (wire.proxy) {
    auto p = ProxyConfig::from_wire(*wire.proxy);
    if (!p) return fail("proxy: " + p.error());
    out.proxy = std::move(*p);
  }
  if (wire.imap_loopback_cert_sha256) {
    auto f = CertFingerprint::from_wire_hex(*wire.imap_loopback_cert_sha256);
    if (!f) return fail("imap_loopback_cert_sha256: " + f.error());
    out.imap_loopback_cert = *f;
  }
  if (wire.smtp_loopback_cert_sha256) {
    auto f = CertFingerprint::from_wire_hex(*wire.smtp_loopback_cert_sha256);
    if (!f) return fail("smtp_loopback_cert_sha256: " + f.error());
    out.smtp_loopback_cert = *f;
  }
  return out;
}

Result<TlsClientConfig, std::string> AccountTrust::client_config(const AccountTrust& trust,
                                                                 std::string_view host,
                                                                 TrustPurpose purpose,
                                                                 RootStore roots) {
  // parse_custom_ca_pem has already tried these for an account read from settings, but
  // AccountTrust is a plain struct that can be filled directly, so a failure is still handled.
  for (const Der& der : trust.custom_cas) {
    if (auto added = roots.add_der(der); !added) {
      return fail("custom CA could not be used as a trust anchor: " + added.error());
    }
  }
  auto holder = std::make_shared<ConfigHolder>();
  SSL_CTX* ctx = holder->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = roots.make_x509_store();
  if (!store) return fail("could not build the certificate verifier: " + openssl_error_text());
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The host-name check of the standard verifier; prepare_client_ssl sets it per
  // connection as well.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const std::string host_text(host);
  // An address has to match an IP entry of the certificate and a name a DNS entry, hence the two
  // calls. The flag rules out patterns such as "w*.example.com", while "*.example.com" still
  // matches.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host_text.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host_text.c_str(), host_text.size());
  }
  // This test alone decides whether a fingerprint can matter: for other hosts the callback is not
  // installed and the pins in trust are not read.
  if (account_trust::is_loopback_literal(host)) {
    holder->verifier.host = host_text;
    switch (purpose) {
      // When the chosen fingerprint is unset, pin stays empty and tofu_verify falls to the
      // standard check. One confirmed for IMAP does not help SMTP on the same bridge.
      case TrustPurpose::Imap:
        holder->verifier.pin = trust.imap_loopback_cert;
        break;
      case TrustPurpose::Smtp:
        holder->verifier.pin = trust.smtp_loopback_cert;
        break;
      case TrustPurpose::Https:
        holder->verifier.pin.reset();
        break;
    }
    SSL_CTX_set_cert_verify_callback(ctx, tofu_verify, &holder->verifier);
  }
  // Errors left in the thread's OpenSSL queue could otherwise be taken for the cause of a later,
  // unrelated failure.
  ERR_clear_error();
  // The aliasing constructor hands out the context but shares ownership of the whole holder. A
  // pointer that kept only the context alive would leave the callback's argument dangling.
  return TlsClientConfig(holder, &holder->context);
}

// ---- the user texts ----

std::string LoopbackCertUntrusted::text() const {
  const std::string_view reason =
      issuer_unknown(cause)
          ? "was not issued by an authority Orlin Mail recognises \u2014 it may be self-signed or "
            "issued by a private CA, as Proton Mail Bridge's is"
          : "failed verification";
  // The trailer carries the fingerprint in the form from_wire_hex accepts, so it can be stored as
  // it stands; the sentence shows the display form.
  return fmt::format(
      "{} presented a certificate that {}. Its SHA-256 fingerprint is {}. If this is your own "
      "Proton Mail Bridge, check that fingerprint against the one Bridge shows and confirm it to "
      "trust this certificate for this account only (invalid peer certificate: {}) "
      "[orlin-tofu state=unconfirmed host={} sha256={}]",
      host, reason, presented.to_display(), X509_verify_cert_error_string(cause), host,
      presented.to_hex());
}

std::string LoopbackPinMismatch::text() const {
  return fmt::format(
      "the certificate {} presented is NOT the one you confirmed for this account \u2014 Orlin "
      "Mail "
      "refused to connect. Confirmed {}, presented {}. If you reinstalled or reset Proton Mail "
      "Bridge it makes a new certificate: check the new fingerprint in Bridge and confirm it "
      "again. "
      "Otherwise something else is answering on this port. [orlin-tofu state=mismatch host={} "
      "sha256={} pinned={}]",
      host, pinned.to_display(), presented.to_display(), host, presented.to_hex(), pinned.to_hex());
}

// ---- per connection ----

bool is_valid_server_name(std::string_view host) {
  return is_ip_literal(host) || is_dns_name(host);
}

Result<void, std::string> prepare_client_ssl(SSL* ssl, std::string_view host) {
  const std::string h(host);
  if (is_ip_literal(host)) {
    // RFC 6066 §3: an address is never sent as a server name; it is checked against the
    // certificate's IP addresses instead.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str());
    return {};
  }
  // Nothing has been set on ssl yet, so a refused host leaves the connection as it was.
  if (!is_dns_name(host)) return fail("invalid server name: " + h);
  SSL_set_tlsext_host_name(ssl, h.c_str());
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(ssl, h.c_str());
  return {};
}

std::vector<Der> verified_chain_der(const SSL* ssl) {
  // The get0 calls below only borrow from ssl, so each certificate is copied out as DER and the
  // result outlives the connection. One that cannot be encoded is left out.
  std::vector<Der> out;
  auto append = [&](X509* cert) {
    unsigned char* buf = nullptr;
    const int len = i2d_X509(cert, &buf);
    if (len > 0) out.emplace_back(buf, buf + len);
    OPENSSL_free(buf);
  };
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  if (chain != nullptr && sk_X509_num(chain) > 0) {
    for (int i = 0; i < sk_X509_num(chain); ++i) append(sk_X509_value(chain, i));
    return out;
  }
  // No chain exists after tofu_verify accepts a confirmed fingerprint, as X509_verify_cert was not
  // run.
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) append(leaf);
  return out;
}

namespace account_trust {

bool is_loopback_literal(std::string_view host) {
  if (core::equals_ascii_ci(host, "localhost")) return true;
  in_addr a4{};
  if (parse_v4(host, a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (parse_v6(host, a6)) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::optional<LoopbackFailure> loopback_failure(const SSL* ssl) {
  if (!ssl) return std::nullopt;
  // The slot is read, not emptied: the record stays owned by the SSL, and the caller gets a copy
  // that outlives it.
  const auto* f = static_cast<const LoopbackFailure*>(SSL_get_ex_data(ssl, failure_index()));
  if (!f) return std::nullopt;
  return *f;
}

std::optional<std::string> loopback_trust_detail(const LoopbackFailure& failure) {
  return std::visit([](const auto& f) { return f.text(); }, failure);
}

std::optional<std::string> loopback_trust_detail(const SSL* ssl) {
  auto f = loopback_failure(ssl);
  if (!f) return std::nullopt;
  return loopback_trust_detail(*f);
}

}  // namespace account_trust

}  // namespace orlin::auth
