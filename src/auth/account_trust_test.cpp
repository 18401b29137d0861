/*
 * Checks the trust settings and the loopback verifier, first as plain functions and then through
 * real TLS handshakes. The parsing tests run tables of inputs against error texts, so the wording
 * and the order in which faults are reported are part of what they fix. The handshake tests issue
 * certificates on the spot, serve them from a local server and go through handshake, which runs
 * connect_tls on an io_context of its own and reduces it to success or an error text. The
 * orlin-tofu trailer in that text, or its absence, shows which verifier refused.
 */
#include "auth/account_trust.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <set>

#include <boost/asio/io_context.hpp>

#include "auth/codec.h"
#include "auth/tls_client.h"
#include "core/json.h"
#include "testing/async.h"
#include "testing/net_peers.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;

TEST(CertFingerprint, WireAndDisplayForms) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto f = CertFingerprint::from_wire_hex(hex);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->to_hex(), hex);
  EXPECT_EQ(
      f->to_display(),
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
      "DD:EE:FF");
  EXPECT_EQ(f->debug(), "CertFingerprint(" + hex + ")");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two of the refused texts are 64 characters long, so only their characters can be at fault. In
  // the last one the "g" is the low digit of byte 31, reached after all the other digits have been
  // accepted.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {upper,
       "certificate fingerprint must be 64 lowercase hex characters (SHA-256), got 64 characters"},
      {f->to_display(),
       "certificate fingerprint must be 64 lowercase hex characters (SHA-256), got 95 characters"},
      {"",
       "certificate fingerprint must be 64 lowercase hex characters (SHA-256), got 0 characters"},
      {hex.substr(1) + "g",
       "certificate fingerprint must be 64 lowercase hex characters (SHA-256), got 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CertFingerprint::from_wire_hex(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(LoopbackLiteral, NamesAndAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true},
               {"LOCALHOST", true},
               {"LocalHost", true},
               {"127.0.0.1", true},
               {"127.255.0.9", true},
               {"::1", true},
               {"0:0:0:0:0:0:0:1", true},
               {"localhost.", false},
               {"[::1]", false},
               {"::ffff:127.0.0.1", false},
               {"localhost.localdomain", false},
               {"128.0.0.1", false},
               {"10.0.0.1", false},
               {"", false},
               {"example.com", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(account_trust::is_loopback_literal(c.host), c.loopback);
  }
}

// A PEM block around `body`, with the label given.
std::string block(const std::string& label, const std::string& body) {
  // The body goes in as given, so a long one stays on a single line; the parser joins body lines
  // anyway. The final newline lets blocks be appended to each other.
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

// The base64 body of a certificate's PEM (between its BEGIN and END lines).
std::string body_of(const std::string& pem) {
  // The first newline ends the BEGIN line, so the body starts one past it. Of several certificates
  // only the first is taken.
  const auto start = pem.find('\n') + 1;
  const auto end = pem.find("-----END");
  std::string b = pem.substr(start, end - start);
  std::string out;
  for (char c : b) {
    if (c != '\n') out += c;
  }
  return out;
}

TEST(CustomCaPem, ParsesBundlesAndRefusesWithExactTexts) {
  const auto pki = testing::TestPki::make();
  const std::string root = pki.root.pem();
  const std::string inter = pki.intermediate.pem();
  const std::string body = body_of(root);
  std::string crlf_indented;
  // Each newline becomes two blanks, CRLF and a tab, so lines end in blanks and, from the second
  // on, start with a tab. The tab after the last break forms a line of its own that has to count
  // as blank.
  for (char c : root) {
    if (c == '\n')
      crlf_indented += "  \r\n\t";
    else
      crlf_indented += c;
  }
  // Copies of one certificate are enough, since the limit counts blocks and not distinct
  // certificates.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += root;
  // Eight is the limit itself and is accepted; an intermediate serves as an anchor just as the
  // root does.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += inter;
  // A body whose encoding needs "==" at its end, written without it.
  auto padded_der = pki.root.der();
  while (padded_der.size() % 3 != 1) padded_der.push_back(0);
  // A length of 3n + 1 leaves one byte for the last group, which encodes as two characters and
  // "==". The zero bytes added to get there do not matter, as the base64 is refused before
  // anything is read as a certificate.
  std::string unpadded = base64_std_encode(padded_der);
  ASSERT_TRUE(unpadded.ends_with("=="));
  unpadded.resize(unpadded.size() - 2);
  // Four characters of 6 bits make 3 bytes, so the base64 is sound and only the trial as a trust
  // anchor can refuse it.
  const std::string not_der = block("CERTIFICATE", "AAAA");
  // Some cases carry a second fault to show which one is reported: the private key's body is not
  // base64 but its label is named, and nine certificates followed by stray text give the format
  // error instead of the count. The bad certificate placed after a good one is #2, as numbering
  // starts at 1.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
    std::size_t certs = 0;
  } cases[] = {
      {"one certificate", root, "", 1},
      {"two, blank lines between and inside",
       root + "\n\n" + block("CERTIFICATE", body.substr(0, 64) + "\n\n" + body.substr(64)), "", 2},
      {"CRLF, indentation and trailing blanks", crlf_indented, "", 1},
      {"eight", eight, "", 8},
      {"nine", nine, "custom CA bundle holds 9 certificates; the limit is 8"},
      {"format fault reported before the count", nine + "stray\n",
       "custom CA bundle has text outside a PEM block"},
      {"empty", "", "custom CA bundle contains no CERTIFICATE block"},
      {"private key", block("PRIVATE KEY", "not even base64 !!"),
       "custom CA bundle contains a PRIVATE KEY block \u2014 only CERTIFICATE blocks are accepted "
       "(a "
       "private key must never be imported here)"},
      {"label mismatch", "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END X509 CRL-----\n",
       "custom CA bundle: BEGIN CERTIFICATE closed by END X509 CRL"},
      {"nested", "-----BEGIN CERTIFICATE-----\n" + root,
       "custom CA bundle has a PEM block inside another"},
      {"END without BEGIN", "-----END CERTIFICATE-----\n",
       "custom CA bundle has an END line with no BEGIN"},
      {"unterminated", "-----BEGIN CERTIFICATE-----\n" + body + "\n",
       "custom CA bundle has an unterminated PEM block"},
      {"BEGIN line without its dashes is text", "-----BEGIN X----\n",
       "custom CA bundle has text outside a PEM block"},
      {"missing pad", block("CERTIFICATE", unpadded),
       "custom CA certificate is not valid base64: invalid length "},
      {"space inside a body line", block("CERTIFICATE", body.substr(0, 10) + " " + body.substr(10)),
       "custom CA certificate is not valid base64: "},
      {"not a certificate", root + not_der,
       "custom CA certificate #2 cannot be used as a trust anchor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_custom_ca_pem(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), c.certs);
    } else {
      ASSERT_FALSE(got);
      // Texts ending in ": " or "length " carry the library's own description after them.
      if (c.error.ends_with(": ") || c.error.ends_with("length ")) {
        EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        // The prefix alone is not enough: a description of the fault has to follow it.
        EXPECT_GT(got.error().size(), c.error.size());
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
  EXPECT_EQ(parse_custom_ca_pem(root)->front(), pki.root.der());
}

TEST(CustomCaPem, SizeLimitIsCheckedFirst) {
  const auto pki = testing::TestPki::make();
  std::string exact = pki.root.pem();
  // Blank lines are skipped, so newlines can pad the bundle to exactly the limit without changing
  // what it holds.
  exact += std::string(65536 - exact.size(), '\n');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(parse_custom_ca_pem(exact));
  // One more newline means nothing to the parser, so only the size can be the reason for this
  // refusal.
  auto over = parse_custom_ca_pem(exact + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "custom CA bundle is 65537 bytes; the limit is 65536");
}

TEST(AccountTrustWire, ReadsAndValidatesInOrder) {
  const auto pki = testing::TestPki::make();
  // Any 64 digits in the accepted set will do; nothing here compares it with a certificate.
  const std::string fp(64, 'a');
  // Three cases hold two faults each and fix the order of validation: CA bundle, proxy, IMAP,
  // SMTP. Their JSON names the later one first, which shows that the order in the document does
  // not count.
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // reader or validation text; empty: accepted
  } cases[] = {
      {"empty object", "{}", ""},
      {"nulls", R"({"imap_loopback_cert_sha256":null,"proxy":null})", ""},
      {"array of two", R"([")" + fp + R"(", null])", ""},
      {"array of five", "[null,null,null,null,null]",
       "invalid length 5, expected fewer elements in array"},
      {"unknown key", R"({"pins":[]})",
       "unknown field `pins`, expected one of `imap_loopback_cert_sha256`, "
       "`smtp_loopback_cert_sha256`, "
       "`custom_ca_pem`, `proxy`"},
      {"proxy missing host", R"({"proxy":{"kind":"socks5","port":1}})", "missing field `host`"},
      {"empty CA bundle before a bad proxy",
       R"({"proxy":{"kind":"socks5","host":"","port":1},"custom_ca_pem":""})",
       "custom CA bundle contains no CERTIFICATE block"},
      {"bad proxy before a bad fingerprint",
       R"({"imap_loopback_cert_sha256":"x","proxy":{"kind":"socks5","host":"p","port":0}})",
       "proxy: proxy port must be 1\u201365535"},
      {"IMAP fingerprint before SMTP",
       R"({"smtp_loopback_cert_sha256":"y","imap_loopback_cert_sha256":""})",
       "imap_loopback_cert_sha256: certificate fingerprint must be 64 lowercase hex characters "
       "(SHA-256), got 0 characters"},
      {"SMTP fingerprint", R"({"smtp_loopback_cert_sha256":"ABC"})",
       "smtp_loopback_cert_sha256: certificate fingerprint must be 64 lowercase hex characters "
       "(SHA-256), got 3 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = core::json::parse(c.json);
    // The JSON itself has to parse, so that a refusal can only come from the reader or the
    // validation.
    ASSERT_TRUE(v);
    auto wire = read_account_trust_wire(*v);
    std::optional<std::string> error;
    // Both stages feed one variable, because the table does not say which of them refuses; the two
    // kinds are told apart after the loop.
    if (!wire) {
      error = wire.error().text();
    } else if (auto trust = AccountTrust::from_wire(*wire); !trust) {
      error = trust.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, c.error);
    }
  }
  // Admission reads and validates in one step, telling the two refusals apart.
  EXPECT_EQ(read_account_trust(*core::json::parse(R"({"x":1})")).error().kind,
            TrustReadFailure::Kind::Malformed);
  // This record reads well and fails only in from_wire, hence Invalid; the unknown key above is
  // stopped by the reader.
  EXPECT_EQ(read_account_trust(*core::json::parse(R"({"custom_ca_pem":""})")).error(),
            (TrustReadFailure{TrustReadFailure::Kind::Invalid,
                              "custom CA bundle contains no CERTIFICATE block"}));
  // Settings without any field still give an AccountTrust to point at, not a null pointer.
  EXPECT_TRUE((*read_account_trust(*core::json::parse("{}")))->empty());
  AccountTrustWire w;
  EXPECT_TRUE(AccountTrust::from_wire(w)->empty());
  w.custom_ca_pem = pki.root.pem();
  auto t = AccountTrust::from_wire(w);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->empty());
  EXPECT_EQ(t->custom_cas.size(), 1u);
}

// ---- handshakes against openssl s_server ----

struct Outcome {
  bool ok = false;
  // Blank on success, otherwise the error text of connect_tls or "did not finish".
  std::string text;
};

Outcome handshake(const std::string& host, std::uint16_t port, AccountTrust trust,
                  TrustPurpose purpose) {
  asio::io_context ctx;
  // The inputs are by-value parameters, so they live in the coroutine frame and stay valid while
  // it is suspended; captures would belong to the lambda object instead.
  auto task = [](std::string h, std::uint16_t p, AccountTrustPtr t,
                 TrustPurpose pu) -> asio::awaitable<Outcome> {
    auto c = co_await connect_tls(h, p, t, pu);
    // The connection ends with this scope; the tests only ask whether it came about.
    if (c) co_return Outcome{true, ""};
    co_return Outcome{false, c.error().text};
  };
  auto handle = core::spawn(
      ctx.get_executor(),
      task(host, port, std::make_shared<const AccountTrust>(std::move(trust)), purpose));
  auto out = testing::drive(ctx, handle);
  // Either level being empty means the coroutine gave no Outcome. The distinct text keeps such a
  // run from passing as a refusal wherever the text is checked.
  if (!out || !*out) return Outcome{false, "did not finish"};
  return **out;
}

CertFingerprint fingerprint(const testing::TestCert& c) { return CertFingerprint::of_der(c.der()); }

TEST(LoopbackTrust, TrustOnFirstUseAgainstARealServer) {
  testing::CertSpec self;
  self.common_name = "Bridge";
  // The certificate names the address it is served on, so the name is not at fault and the text
  // takes its "was not issued by" form.
  self.ip_addresses = {"127.0.0.1"};
  const auto bridge = testing::issue_cert(self, nullptr);
  testing::OpensslServer server(bridge, {});
  const std::string fp_hex = bridge.fingerprint_hex();
  const auto fp = fingerprint(bridge);

  // Unconfirmed: the trailer carries the fingerprint; the text shows it in both forms.
  auto first = handshake("127.0.0.1", server.port(), AccountTrust{}, TrustPurpose::Imap);
  ASSERT_FALSE(first.ok);
  EXPECT_TRUE(first.text.starts_with(
      "TLS handshake with 127.0.0.1: 127.0.0.1 presented a certificate that was not issued by an "
      "authority Orlin Mail recognises \u2014 it may be self-signed or issued by a private CA, as "
      "Proton "
      "Mail Bridge's is. Its SHA-256 fingerprint is " +
      fp.to_display() + ". If this is your own"))
      << first.text;
  // The trailer has to close the text, with the fingerprint in the 64-digit form that
  // from_wire_hex reads back.
  EXPECT_TRUE(
      first.text.ends_with(") [orlin-tofu state=unconfirmed host=127.0.0.1 sha256=" + fp_hex + "]"))
      << first.text;
  EXPECT_NE(first.text.find("(invalid peer certificate: "), std::string::npos);

  // Confirmed for IMAP: accepted; the SMTP connection ignores the IMAP fingerprint.
  AccountTrust confirmed;
  confirmed.imap_loopback_cert = fp;
  EXPECT_TRUE(handshake("127.0.0.1", server.port(), confirmed, TrustPurpose::Imap).ok);
  // Smtp selects the unset smtp_loopback_cert, so this falls to the standard check and reads as
  // unconfirmed, not as a mismatch.
  auto smtp = handshake("127.0.0.1", server.port(), confirmed, TrustPurpose::Smtp);
  EXPECT_FALSE(smtp.ok);
  EXPECT_NE(smtp.text.find("state=unconfirmed"), std::string::npos) << smtp.text;
  // Https selects no fingerprint at all, whatever the account has confirmed.
  auto https = handshake("127.0.0.1", server.port(), confirmed, TrustPurpose::Https);
  EXPECT_NE(https.text.find("state=unconfirmed"), std::string::npos) << https.text;

  // Another fingerprint confirmed: refused, both fingerprints named.
  AccountTrust other;
  other.smtp_loopback_cert = CertFingerprint{};
  // The pinned value then starts with 01; it only has to differ from the server's.
  other.smtp_loopback_cert->bytes[0] = 1;
  auto mismatch = handshake("127.0.0.1", server.port(), other, TrustPurpose::Smtp);
  ASSERT_FALSE(mismatch.ok);
  // Compared as a whole, so swapping the confirmed and the presented fingerprint would be caught.
  EXPECT_EQ(
      mismatch.text,
      "TLS handshake with 127.0.0.1: the certificate 127.0.0.1 presented is NOT the one you "
      "confirmed for this account \u2014 Orlin Mail refused to connect. Confirmed " +
          other.smtp_loopback_cert->to_display() + ", presented " + fp.to_display() +
          ". If you reinstalled or reset Proton Mail Bridge it makes a new certificate: check "
          "the new fingerprint in Bridge and confirm it again. Otherwise something else is "
          "answering on this port. [orlin-tofu state=mismatch host=127.0.0.1 sha256=" +
          fp_hex + " pinned=" + other.smtp_loopback_cert->to_hex() + "]");
}

TEST(LoopbackTrust, ConfirmedCertificateIsTrustedAsItselfOnly) {
  // Expired, self-signed and named for another host: accepted once confirmed.
  testing::CertSpec stale;
  stale.common_name = "elsewhere.example";
  stale.dns_names = {"elsewhere.example"};
  // Offsets from now: the certificate was valid from 400 days ago until 30 days ago.
  stale.not_before = -std::chrono::hours(24 * 400);
  stale.not_after = -std::chrono::hours(24 * 30);
  const auto expired = testing::issue_cert(stale, nullptr);
  testing::OpensslServer old_bridge(expired, {});
  AccountTrust confirmed;
  confirmed.imap_loopback_cert = fingerprint(expired);
  // The host is localhost while the certificate names elsewhere.example. Neither that nor the
  // dates matter, as tofu_verify returns on the matching fingerprint before X509_verify_cert would
  // run.
  EXPECT_TRUE(handshake("localhost", old_bridge.port(), confirmed, TrustPurpose::Imap).ok);

  // A certificate the account's CA issued validly: accepted by the standard check without a
  // fingerprint, refused when another fingerprint is confirmed.
  const auto pki = testing::TestPki::make();
  testing::CertSpec leaf;
  leaf.dns_names = {"localhost"};
  leaf.ip_addresses = {"127.0.0.1"};
  const auto valid = pki.leaf(leaf);
  // The client is given only the root, so the server has to send the intermediate for the chain
  // from leaf to root to be built.
  testing::OpensslServer server(valid, {pki.intermediate});
  AccountTrust with_ca;
  with_ca.custom_cas = {pki.root.der()};
  // Once by address and once by name, so both the IP and the DNS entry of the certificate are
  // matched.
  EXPECT_TRUE(handshake("127.0.0.1", server.port(), with_ca, TrustPurpose::Imap).ok);
  EXPECT_TRUE(handshake("localhost", server.port(), with_ca, TrustPurpose::Smtp).ok);
  // With a fingerprint set there is no way back to the standard check: the certificate that has
  // just passed is now refused.
  with_ca.imap_loopback_cert = fingerprint(expired);
  auto refused = handshake("127.0.0.1", server.port(), with_ca, TrustPurpose::Imap);
  EXPECT_NE(refused.text.find("state=mismatch"), std::string::npos) << refused.text;
  // Without the account's CA the same server is unknown: the loopback text, not a bare error.
  auto unknown = handshake("127.0.0.1", server.port(), AccountTrust{}, TrustPurpose::Imap);
  EXPECT_NE(unknown.text.find("state=unconfirmed"), std::string::npos) << unknown.text;
}

TEST(LoopbackTrust, FingerprintsPlayNoPartForOtherHosts) {
  // A name that leads to this machine without being a loopback literal. is_loopback_literal looks
  // at the text and resolves nothing, so the server is local and still gets the standard verifier.
  const auto name = testing::local_host_name();
  if (!name) GTEST_SKIP() << "the machine's name does not resolve to 127.0.0.1 alone";
  ASSERT_FALSE(account_trust::is_loopback_literal(*name));
  // A confirmed self-signed certificate is not trusted at a host that is not a loopback
  // literal: the standard verification alone decides there.
  testing::CertSpec self;
  // The name matches, so the refusal below is not about the name, and confirming the certificate
  // does not lift it.
  self.dns_names = {*name};
  const auto bridge = testing::issue_cert(self, nullptr);
  testing::OpensslServer self_signed(bridge, {});
  AccountTrust confirmed;
  confirmed.imap_loopback_cert = fingerprint(bridge);
  auto refused = handshake(*name, self_signed.port(), confirmed, TrustPurpose::Imap);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("TLS handshake with " + *name + ": ")) << refused.text;
  // No trailer means tofu_verify took no part, so the user is not offered a certificate to confirm
  // for such a host.
  EXPECT_EQ(refused.text.find("orlin-tofu"), std::string::npos) << refused.text;
  // A certificate the account's CA issued for the name passes whatever fingerprint is set.
  const auto pki = testing::TestPki::make();
  testing::CertSpec leaf;
  leaf.dns_names = {*name};
  testing::OpensslServer server(pki.leaf(leaf), {pki.intermediate});
  AccountTrust with_ca;
  with_ca.custom_cas = {pki.root.der()};
  // On a loopback host this foreign fingerprint would give a mismatch; here it is not read.
  with_ca.imap_loopback_cert = fingerprint(bridge);
  EXPECT_TRUE(handshake(*name, server.port(), with_ca, TrustPurpose::Imap).ok);
  // The name is checked: a certificate for another name is refused.
  testing::CertSpec other;
  // Issued by the same CA as the accepted server's certificate and served with the same
  // intermediate, so the name is what decides.
  other.dns_names = {"elsewhere.example"};
  testing::OpensslServer wrong_name(pki.leaf(other), {pki.intermediate});
  EXPECT_FALSE(handshake(*name, wrong_name.port(), with_ca, TrustPurpose::Imap).ok);
}

TEST(LoopbackTrust, ClientConfigRefusesAnUnusableCustomCa) {
  AccountTrust trust;
  // Set directly on the struct, since the PEM parser tries each certificate as an anchor and would
  // refuse it first; that leaves client_config's own test to catch it. No connection is made, so
  // the host need not exist.
  trust.custom_cas = {std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}};
  auto c = AccountTrust::client_config(trust, "imap.example", TrustPurpose::Imap,
                                       RootStore::public_roots());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("custom CA could not be used as a trust anchor: "))
      << c.error();
}

TEST(PublicRoots, AreTheOperatingSystemTrustStore) {
  // The anchors are those OpenSSL's default verify paths name (the distribution's bundle,
  // kept current by it), read at run time: exactly the certificates of that file.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // The environment variable OpenSSL names for this purpose takes precedence over the built-in
  // path, as in its default lookup.
  const std::string file = env != nullptr ? env : X509_get_default_cert_file();
  // Sets compare the certificates by their DER, whatever order or repeats the two sides have.
  std::set<Der> expected;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  ASSERT_NE(bio, nullptr) << file;
  // PEM_read_bio_X509 returns null at the end of the file and leaves an error queued, which is why
  // the queue is cleared after the loop. Each certificate read here is owned by the loop and
  // freed; those from certs() below are only borrowed.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* buf = nullptr;
    const int len = i2d_X509(x, &buf);
    if (len > 0) expected.emplace(buf, buf + len);
    OPENSSL_free(buf);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  std::set<Der> got;
  for (const auto& cert : RootStore::public_roots().certs()) {
    unsigned char* buf = nullptr;
    const int len = i2d_X509(cert.get(), &buf);
    if (len > 0) got.emplace(buf, buf + len);
    OPENSSL_free(buf);
  }
  // Two empty sets would be equal as well, so a minimum size is asked for first.
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(got, expected);
}

TEST(TlsConnect, ServerNameAndTcpTexts) {
  // Nothing is expected to listen on this port, so the attempt ends before TLS and the text has to
  // name the TCP step with host and port.
  const std::uint16_t dead = testing::free_tcp_port();
  auto refused = handshake("127.0.0.1", dead, AccountTrust{}, TrustPurpose::Https);
  EXPECT_TRUE(refused.text.starts_with("TCP connect to 127.0.0.1:" + std::to_string(dead) + ": "))
      << refused.text;
  // A host that is neither a DNS name nor an IP literal fails after the TCP connection.
  const auto pki = testing::TestPki::make();
  testing::CertSpec leaf;
  leaf.ip_addresses = {"127.0.0.1"};
  testing::OpensslServer server(pki.leaf(leaf), {pki.intermediate});
  EXPECT_TRUE(RootStore::public_roots().size() > 100);
  auto bad = handshake("127.0.0.1", server.port(), AccountTrust{}, TrustPurpose::Https);
  // The public roots alone do not know the test CA.
  EXPECT_TRUE(bad.text.starts_with("TLS handshake with 127.0.0.1: ")) << bad.text;
  EXPECT_EQ(bad.text.find("orlin-tofu"), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace orlin::auth
