/*
 * Decides whether a connection may be used after its handshake, by comparing digests of the public
 * keys in its chain with the pins configured for the host. verify_host_pins drives the rest: it
 * reads the environment, collects pins and configuration problems through parse_entry and
 * parse_pin, then hashes the keys found by spki_sha256_from_cert_der until one matches. Parse
 * errors are sentence fragments, to which the caller adds what was being parsed. The only mutable
 * state is an atomic flag for the disable notice. Separately, account_https_connector picks the
 * HTTPS configuration of an account.
 */
#include "auth/tls_pin.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "auth/codec.h"
#include "core/log.h"
#include "core/text.h"

namespace orlin::auth::tls_pin {

namespace {

// Deployment data: the daemon's own cloud API host and the SPKI digests of the roots its
// certificates chain to. Parsed on every verification like any other pin.
constexpr std::string_view kBuiltinHost = "api.orlin-mail.app";
// A chain passes when it contains any one of these keys, so roots of several authorities can stand
// side by side. An entry that parse_pin refuses would block connections to the built-in host
// instead of being skipped.
constexpr std::string_view kBuiltinPins[] = {
    "C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=",  // ISRG Root X1
    "diGVwiVYbubAI3RW4hB9xU8e/CH2GnkuvVFZE8zmgzI=",  // ISRG Root X2
    "i7WTqTvh0OioIruIfFR4kMPnBqrS2rdiVPl/s2uC/CY=",  // DigiCert Global Root G2
    "r/mIkG3eEpVdm+u/ko/cwxzOMo1bk4TyHIlByibiA5E=",  // DigiCert Global Root CA
    "hxqRlPTu1bMS/0DITB1SSu0vd4u/8l8TjPgfaAp63Gc=",  // GTS Root R1
    "mEflZT5enoR1FuXLgYYGqnVEoZvmf9c2bVBpiOjYQ0c=",  // GTS Root R4
    "Y9mvm0exBk1JoQ57f9Vm28jKo5lFm/woKcVxrYxu80o=",  // Baltimore CyberTrust Root
    "++MBgDH5WGvL9Bcn5Be30cRcL0f5O+NyoXuWtQdX1aI=",  // Amazon Root CA 1
    "x4QzPSC810K5/cMjb05Qm4k3Bw5zBn4lTdO/nEW/Td4=",  // USERTrust RSA Certification Authority
};

// Set by exchange(), which returns the previous value, so only one of several concurrent callers
// sees false and logs. It is not reset for the life of the process.
std::atomic<bool> g_disabled_notice_shown{false};

// The value is compared without trimming: "1" and "TRUE" switch the flag on, while " 1", "yes" and
// an unset variable leave it off.
bool env_flag_on(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || core::equals_ascii_ci(s, "true");
}

// Gives the form in which hosts are compared: " Example.COM. " becomes "example.com". White space
// goes first, since a dot followed by a blank would otherwise not be at the end. Unlike
// parse_entry, this drops any number of trailing dots.
std::string normalise_host(std::string_view host) {
  host = core::trim_white_space(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return core::ascii_lower(host);
}

// Accepts both base64 alphabets at once, so '+' and '-' both give 62. Rejecting a mixture is left
// to parse_pin. Padding is not a digit and gives -1.
int pin_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// A DER element header: tag, announced content length, header length.
struct Header {
  std::uint8_t tag;
  std::size_t header_len;
  std::size_t content_len;
};

// Reads the short length form (one byte below 0x80) and the long form with one to four length
// bytes. For 30 82 01 0A, n is 2, the content length 266 and the header length 4. The indefinite
// form 0x80 and longer length fields are refused. A returned header guarantees that its content
// lies within `in`, so callers can take subspans without checking again.
std::optional<Header> read_header(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  Header h{in[0], 2, 0};
  const std::uint8_t first = in[1];
  if (first < 0x80) {
    h.content_len = first;
  } else if (first >= 0x81 && first <= 0x84) {
    const std::size_t n = first - 0x80;
    // The length bytes themselves must be present before the loop below reads them.
    if (in.size() < 2 + n) return std::nullopt;
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    h.header_len = 2 + n;
    h.content_len = len;
  } else {
    return std::nullopt;
  }
  // Written as a subtraction because header_len + content_len could wrap where size_t has 32 bits.
  // The difference cannot go below zero, since the header is already known to fit.
  if (h.content_len > in.size() - h.header_len) return std::nullopt;
  return h;
}

}  // namespace

std::string_view builtin_pinned_host() { return kBuiltinHost; }
// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> builtin_pins() { return kBuiltinPins; }

std::string base64_encode(std::span<const std::uint8_t> bytes) { return base64_std_encode(bytes); }

// Decodes by hand to tell the ways a pin can be wrong apart: empty, padding only, a foreign
// character, mixed alphabets, an impossible length, or the wrong number of bytes. The messages
// start with "has" so that a caller can put the entry or the pin's origin in front.
Result<Pin, std::string> parse_pin(std::string_view text) {
  const std::string q = quoted(text);
  if (text.empty()) return fail(std::string("has no pin after the `=`"));
  std::string_view body = text;
  std::size_t pads = 0;
  // Only `=` at the end counts as padding. One in the middle, as in "ab=c", stays in the body and
  // fails the alphabet check.
  while (!body.empty() && body.back() == '=') {
    body.remove_suffix(1);
    ++pads;
  }
  if (body.empty()) {
    return fail(fmt::format(
        "has {} where a pin belongs \u2014 that is base64 padding with nothing to pad", q));
  }
  const auto not_base64 = [&] {
    return fail(fmt::format("has {} where a pin belongs \u2014 it is not valid base64", q));
  };
  bool standard = false;
  bool url_safe = false;
  for (unsigned char c : body) {
    if (pin_value(c) < 0) return not_base64();
    if (c == '+' || c == '/') standard = true;
    if (c == '-' || c == '_') url_safe = true;
  }
  if (standard && url_safe) {
    return fail(fmt::format(
        "has {} where a pin belongs \u2014 it mixes the standard (`+` `/`) and URL-safe (`-` `_`) "
        "base64 alphabets, so it is not a single encoding of anything",
        q));
  }
  // Four characters carry three bytes, and a remainder of two or three still carries one or two. A
  // single leftover character holds only 6 bits, less than a byte, so no encoding has that length.
  if (body.size() % 4 == 1) return not_base64();
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : body) {
    // `acc` holds the bits not yet written out. From empty, the first character gives 6 bits, the
    // second 12 (one byte out, 4 left), the third 10 (one out, 2 left) and the fourth 8 (one out,
    // none left). Masking after each byte keeps the accumulator from growing.
    acc = (acc << 6) | static_cast<std::uint32_t>(pin_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (out.size() == 32) {
    // Only 43 characters decode to 32 bytes: 43 * 6 = 258 bits, while 42 characters give 31 bytes
    // and 44 give 33. What this test turns away in practice is surplus padding, such as a good
    // body followed by "==".
    if (body.size() == 43 && pads <= 1) {
      Pin pin{};
      std::copy(out.begin(), out.end(), pin.begin());
      return pin;
    }
    return fail(
        fmt::format("has {} where a pin belongs \u2014 a 32-byte digest is exactly 43 base64 "
                    "characters with at "
                    "most one `=` of padding",
                    q));
  }
  return fail(
      fmt::format("has {} where a pin belongs \u2014 it decodes to {} byte(s), not the 32 a "
                  "SHA-256 SPKI digest "
                  "requires",
                  q, out.size()));
}

// Checks the host before the pin, so an entry with both parts wrong is reported for its host. Each
// refusal carries the entry text as it was passed in, which lets the caller quote what the
// operator wrote.
Result<EnvPinEntry, EntryError> parse_entry(std::string_view entry) {
  const auto refuse = [&](std::string message) {
    return fail(EntryError{std::string(entry), std::move(message)});
  };
  // The first `=` is the separator. Later ones belong to the pin, whose own padding may end in
  // `=`.
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos)
    return refuse("is not in `host=b64pin` form (no `=` separator)");
  const std::string_view host_part = core::trim_white_space(entry.substr(0, eq));
  {
    // Runs before the host grammar so that a misplaced pin gets its own message. A pin pasted
    // alone is split at its padding, which leaves its 43 characters as the host part. A real
    // 43-character single-label name made of letters and digits also decodes to 32 bytes and is
    // refused here.
    std::string_view bare = host_part;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    if (!bare.empty() && parse_pin(bare)) {
      return refuse(fmt::format(
          "has a PIN where a hostname belongs \u2014 {} is itself a 32-byte SHA-256 digest, which "
          "cannot name a host. Most likely a pin pasted without its `host=` prefix, or two pins "
          "joined with `=` where a `,` was meant; write each one as `host=pin`",
          quoted(host_part)));
    }
  }
  if (host_part.empty()) return refuse("names no host before the `=`");
  std::string_view name = host_part;
  // Removes just one dot, the root of a fully qualified name. A second one survives and shows up
  // in the loop as an empty last label: "example.com.." yields "example", "com" and "".
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return refuse("names no host before the `=` (a bare `.` is the DNS root)");
  // Measured without the root dot, so a 253-character name may still be written with one.
  if (name.size() > 253) {
    return refuse(fmt::format(
        "has a {}-character name where a hostname belongs \u2014 DNS allows at most 253",
        name.size()));
  }
  const std::string qhost = quoted(host_part);
  std::size_t start = 0;
  // Visits the labels from left to right, and the one after the final dot even when it is empty.
  // In that case `start` equals name.size(), where find() returns npos and substr() gives an empty
  // view.
  for (;;) {
    std::size_t end = name.find('.', start);
    const bool last = end == std::string_view::npos;
    if (last) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty()) {
      return refuse(fmt::format(
          "has {} where a hostname belongs \u2014 it contains an empty DNS label (a doubled or "
          "leading `.`; ONE trailing dot is the FQDN root and is allowed, more than one is a typo)",
          qhost));
    }
    if (label.size() > 63) {
      return refuse(fmt::format(
          "has {} where a hostname belongs \u2014 the label {} is {} characters and DNS allows at "
          "most 63",
          qhost, quoted(label), label.size()));
    }
    for (std::size_t i = 0; i < label.size();) {
      const unsigned char c = static_cast<unsigned char>(label[i]);
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) {
        // `len` is the extent of the offending character after decoding, so that the message can
        // quote a multi-byte character whole instead of its first byte.
        std::size_t len = 1;
        decode_utf8_at(label.substr(i), len);
        const std::string_view ch = label.substr(i, len);
        const std::string note =
            ch == "_"
                ? " \u2014 `_` in particular is NOT a hostname character, and that is exactly "
                  "what tells a real host from a URL-safe base64 pin body, so it cannot be "
                  "admitted here"
                : "";
        return refuse(
            fmt::format("has {} where a hostname belongs \u2014 {} is not legal in a DNS label "
                        "(letters, digits "
                        "and `-` only){}. Check for a `:` typed in place of the `=`",
                        qhost, quoted_char(ch), note));
      }
      // Stepping by one byte is enough, because only ASCII characters get this far.
      ++i;
    }
    // front() and back() need a non-empty label, which the check at the top of the loop ensures.
    if (label.front() == '-' || label.back() == '-') {
      return refuse(fmt::format(
          "has {} where a hostname belongs \u2014 the label {} starts or ends with `-`, which DNS "
          "does not allow",
          qhost, quoted(label)));
    }
    if (last) break;
    start = end + 1;
  }
  auto pin = parse_pin(core::trim_white_space(entry.substr(eq + 1)));
  if (!pin) return refuse(std::move(pin).error());
  // `name` has already lost its root dot, so lower-casing gives the same form as normalise_host
  // and the two can be compared with ==.
  return EnvPinEntry{core::ascii_lower(name), *pin};
}

// Walks just far enough into the certificate to reach the key: the outer SEQUENCE, the
// to-be-signed SEQUENCE inside it, then its fields in their fixed order. Fields are skipped by
// their length and found by position. Bytes after the outer element do not affect the result.
std::optional<Pin> spki_sha256_from_cert_der(std::span<const std::uint8_t> der) {
  const auto cert = read_header(der);
  if (!cert || cert->tag != 0x30 || cert->content_len < 2) return std::nullopt;
  const auto cert_content = der.subspan(cert->header_len, cert->content_len);
  const auto tbs = read_header(cert_content);
  if (!tbs || tbs->tag != 0x30 || tbs->content_len == 0) return std::nullopt;
  auto rest = cert_content.subspan(tbs->header_len, tbs->content_len);
  // The version is the one optional field before the key. It is wrapped in context tag 0 (0xA0)
  // and absent from version 1 certificates, so it has to be skipped conditionally or the count of
  // five below would be off by one.
  if (!rest.empty() && rest[0] == 0xA0) {
    const auto version = read_header(rest);
    if (!version) return std::nullopt;
    rest = rest.subspan(version->header_len + version->content_len);
  }
  // serial number, signature algorithm, issuer, validity, subject
  for (int i = 0; i < 5; ++i) {
    const auto skipped = read_header(rest);
    if (!skipped) return std::nullopt;
    rest = rest.subspan(skipped->header_len + skipped->content_len);
  }
  const auto spki = read_header(rest);
  if (!spki) return std::nullopt;
  // The digest covers the element's tag and length bytes as well as its content, as SPKI pins do.
  return sha256(rest.subspan(0, spki->header_len + spki->content_len));
}

Result<void, std::string> verify_host_pins(std::string_view host, std::span<const Der> chain) {
  // Tested before any pin is read, so the switch also works while ORLIN_MAIL_TLS_PINS is
  // malformed.
  if (env_flag_on("ORLIN_MAIL_DISABLE_TLS_PIN")) {
    if (!g_disabled_notice_shown.exchange(true)) {
      log_line(LogComponent::AuthTag, "TLS pinning DISABLED via ORLIN_MAIL_DISABLE_TLS_PIN=1");
    }
    return {};
  }
  const std::string h = normalise_host(host);
  std::vector<Pin> pins;
  std::vector<std::string> problems;
  // Kept apart from `pins` because a configuration problem must also stop the connection when no
  // pin was collected. It becomes true for a matching pin, the built-in host or any problem.
  bool pinned = false;
  if (h == normalise_host(kBuiltinHost)) {
    for (std::string_view text : kBuiltinPins) {
      auto pin = parse_pin(text);
      if (pin)
        pins.push_back(*pin);
      else
        problems.push_back("compiled-in pin " + pin.error());
    }
    pinned = true;
  }
  if (const char* raw = std::getenv("ORLIN_MAIL_TLS_PINS"); raw && is_valid_utf8(raw)) {
    const std::string_view value(raw);
    std::vector<std::string_view> pieces;
    // Splits at either `,` or `;` and drops blank pieces, so a trailing or doubled separator next
    // to real entries does no harm.
    std::size_t start = 0;
    for (;;) {
      const std::size_t sep = value.find_first_of(",;", start);
      const std::string_view piece = core::trim_white_space(
          value.substr(start, sep == std::string_view::npos ? sep : sep - start));
      if (!piece.empty()) pieces.push_back(piece);
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    // A value of white space alone counts as not set. One like ",;," was meant to say something
    // but names no pin, so it is a problem.
    if (pieces.empty() && !core::trim_white_space(value).empty()) {
      problems.push_back(fmt::format("ORLIN_MAIL_TLS_PINS is set to {} but contains no pin entries",
                                     quoted(value)));
      pinned = true;
    }
    for (std::string_view piece : pieces) {
      auto entry = parse_entry(piece);
      if (!entry) {
        problems.push_back(fmt::format("ORLIN_MAIL_TLS_PINS entry {} {}",
                                       quoted(entry.error().entry), entry.error().message));
        // Set whatever the current host is, since an entry that cannot be parsed does not reliably
        // tell which host it was for.
        pinned = true;
      } else if (entry->host == h) {
        // Pins add up: several entries for one host, and entries for the built-in host, extend the
        // list instead of replacing it.
        pins.push_back(entry->pin);
        pinned = true;
      }
    }
  }
  // An unpinned host passes here before the chain is looked at, so an empty chain is no obstacle
  // for it.
  if (!pinned) return {};
  if (!problems.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i) joined += "; ";
      joined += problems[i];
    }
    return fail(fmt::format(
        "tls pin: refusing to connect to {} \u2014 the pin configuration is unusable ({}). Entries "
        "must be exactly `host=pin`: a valid DNS name, then one `=`, then a 32-byte SHA-256 SPKI "
        "digest in base64. Anything else is an operator error, not a licence to connect UNPINNED: "
        "fix the value, unset ORLIN_MAIL_TLS_PINS, or set ORLIN_MAIL_DISABLE_TLS_PIN=1 to turn "
        "overlay pinning off deliberately.",
        h, joined));
  }
  if (pins.empty()) {
    return fail(fmt::format(
        "tls pin: {} is pinned but no usable 32-byte pin was configured (fail-closed)", h));
  }
  if (chain.empty()) {
    return fail(fmt::format(
        "tls pin: no peer certificate chain available for {} (pins configured; fail-closed)", h));
  }
  std::vector<std::string> observed;
  for (const Der& cert : chain) {
    const auto digest = spki_sha256_from_cert_der(cert);
    // A certificate that cannot be walked is passed over, since another one in the chain may still
    // match. If none can be read, the refusal after the loop says so.
    if (!digest) continue;
    for (const Pin& p : pins) {
      // One match anywhere in the chain is enough, be it leaf, intermediate or root.
      if (p == *digest) return {};
    }
    observed.push_back("\"" + base64_encode(*digest) + "\"");
  }
  if (observed.empty()) return fail(fmt::format("tls pin: could not extract SPKI for {}", h));
  std::string list;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    if (i) list += ", ";
    list += observed[i];
  }
  return fail(fmt::format(
      "tls pin mismatch for {}: no certificate SPKI in chain matched allowlist. Observed chain "
      "pins "
      "(public cert data): [{}]. Providers rotate intermediates \u2014 add the observed "
      "intermediate/root to BUILTIN_PIN_B64 or set ORLIN_MAIL_TLS_PINS; "
      "ORLIN_MAIL_DISABLE_TLS_PIN=1 "
      "only as emergency.",
      h, list));
}

}  // namespace orlin::auth::tls_pin

namespace orlin::auth {

Result<std::optional<TlsClientConfig>, std::string> account_https_connector(
    const AccountTrust& trust, std::string_view host) {
  // An empty optional is a success meaning that no special configuration is needed. Callers have
  // to tell it apart from the error case.
  if (trust.empty()) return std::optional<TlsClientConfig>{};
  auto config =
      TRY(AccountTrust::client_config(trust, host, TrustPurpose::Https, RootStore::public_roots()));
  return std::optional<TlsClientConfig>(std::move(config));
}

}  // namespace orlin::auth
