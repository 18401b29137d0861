/*
 * Checks pin parsing, the DER walk and the pin decision, first on values in memory and then
 * through connect_tls against a local TLS server. Many refusal texts are compared in full, so a
 * change of wording in the implementation has to be repeated here. The settings under test are
 * environment variables shared by the whole process, so tests change them through ScopedEnv and
 * must not run on parallel threads. Certificates come from a test PKI made anew in the tests that
 * need one, and its spki_pin() supplies the expected digests.
 */
#include "auth/tls_pin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "auth/codec.h"
#include "auth/tls_client.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/net_peers.h"

namespace orlin::auth::tls_pin {
namespace {

namespace asio = boost::asio;

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, because the pointer from getenv may no longer be
    // valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Tells a variable that was unset from one that was empty: the first is unset again, the second
  // gets its empty value back. Nested scopes on the same name unwind correctly because destructors
  // run in reverse order.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Builds a well-formed pin in text form, 43 characters and one `=`, that belongs to no certificate
// in these tests. Different fill bytes give different pins.
std::string pin_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> d{};
  d.fill(fill);
  return base64_encode(d);
}

// Runs each spelling of a pin through parse_pin and compares either the first decoded byte or the
// complete message. The fill 0xFB is chosen for its bits: 111110 and 111111 are 62 and 63, so the
// text contains both characters in which the two alphabets differ.
TEST(ParsePin, AcceptsOneEncodingOfThirtyTwoBytes) {
  const std::string p = pin_of(0xFB);  // "+/v7..." standard alphabet, one "="
  ASSERT_EQ(p.size(), 44u);
  const std::string bare = p.substr(0, 43);
  std::string url = bare;
  // Rewrites the same bytes in the URL-safe alphabet, which must decode to the same pin.
  for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string mixed = bare;
  // Only the first character changes to the URL-safe form. The standard `/` right after it stays,
  // which makes the text a mixture.
  mixed[0] = '_';
  // The lengths are picked around the rules of the parser. The bare pin plus one "A" has 44
  // characters, 264 bits or 33 bytes. "AAAAA" leaves a remainder of one character, which no
  // encoding has. "ab=c" has its `=` inside the body, where it is not padding.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {p, ""},
      {bare, ""},
      {url, ""},
      {bare + "==", "has \"" + bare +
                        "==\" where a pin belongs \u2014 a 32-byte digest is exactly 43 base64 "
                        "characters with at most one `=` of padding"},
      {bare + "A", "has \"" + bare +
                       "A\" where a pin belongs \u2014 it decodes to 33 byte(s), not the 32 a "
                       "SHA-256 SPKI digest requires"},
      {"AAAA",
       "has \"AAAA\" where a pin belongs \u2014 it decodes to 3 byte(s), not the 32 a SHA-256 SPKI "
       "digest requires"},
      {mixed, "has \"" + mixed +
                  "\" where a pin belongs \u2014 it mixes the standard (`+` `/`) and URL-safe (`-` "
                  "`_`) base64 alphabets, so it is not a single encoding of anything"},
      {"", "has no pin after the `=`"},
      {"==", "has \"==\" where a pin belongs \u2014 that is base64 padding with nothing to pad"},
      {"ab=c", "has \"ab=c\" where a pin belongs \u2014 it is not valid base64"},
      {"AAAAA", "has \"AAAAA\" where a pin belongs \u2014 it is not valid base64"},
      {"a b", "has \"a b\" where a pin belongs \u2014 it is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_pin(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // One byte is enough to show that the padded, bare and URL-safe spellings decode alike,
      // since the pin repeats a single value.
      EXPECT_EQ((*got)[0], 0xFB);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Covers the host half of an entry, with one case for each kind of refusal, and checks that pin
// errors come through parse_entry unchanged.
TEST(ParseEntry, HostGrammarMessages) {
  const std::string p = pin_of(7);
  const std::string bare = p.substr(0, 43);
  // Four labels of 63 plus three dots make 255 characters. Each label is within its own limit, so
  // only the limit on the whole name can refuse it.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(63, 'd');  // 255
  // One character over the label limit, while the name as a whole stays far below 253.
  const std::string long_label = std::string(64, 'x') + ".com";
  // Some cases depend on where the first `=` falls. `bare` has none and fails as an entry without
  // separator, while `p` is split at its own padding and so appears as a pin in the host position.
  // The 43 letters "a" would be a legal DNS label, yet they decode to 32 bytes and are refused as
  // a pin. "xyz" carries 18 bits, hence the 2 bytes in its message.
  struct Case {
    std::string entry;
    std::string host;   // expected host when accepted
    std::string error;  // expected message when refused
  } cases[] = {
      {"example.com=" + p, "example.com", ""},
      {"  EXAMPLE.com. = " + p, "example.com", ""},
      {"192.0.2.1=" + p, "192.0.2.1", ""},
      {"example.com..=" + p, "",
       "has \"example.com..\" where a hostname belongs \u2014 it contains an empty DNS label (a "
       "doubled or leading `.`; ONE trailing dot is the FQDN root and is allowed, more than one is "
       "a typo)"},
      {bare, "", "is not in `host=b64pin` form (no `=` separator)"},
      {p, "",
       "has a PIN where a hostname belongs \u2014 \"" + bare +
           "\" is itself a 32-byte SHA-256 digest, which cannot name a host. Most likely a pin "
           "pasted without its `host=` prefix, or two pins joined with `=` where a `,` was meant; "
           "write each one as `host=pin`"},
      {std::string(43, 'a') + "=" + p, "",
       "has a PIN where a hostname belongs \u2014 \"" + std::string(43, 'a') +
           "\" is itself a 32-byte SHA-256 digest, which cannot name a host. Most likely a pin "
           "pasted without its `host=` prefix, or two pins joined with `=` where a `,` was meant; "
           "write each one as `host=pin`"},
      {"mail.example.com:993=" + p, "",
       "has \"mail.example.com:993\" where a hostname belongs \u2014 ':' is not legal in a DNS "
       "label (letters, digits and `-` only). Check for a `:` typed in place of the `=`"},
      {"my_host=" + p, "",
       "has \"my_host\" where a hostname belongs \u2014 '_' is not legal in a DNS label (letters, "
       "digits and `-` only) \u2014 `_` in particular is NOT a hostname character, and that is "
       "exactly what tells a real host from a URL-safe base64 pin body, so it cannot be admitted "
       "here. Check for a `:` typed in place of the `=`"},
      {"=" + p, "", "names no host before the `=`"},
      {".=" + p, "", "names no host before the `=` (a bare `.` is the DNS root)"},
      {long_name + "=" + p, "",
       "has a 255-character name where a hostname belongs \u2014 DNS allows at most 253"},
      {long_label + "=" + p, "",
       "has \"" + long_label + "\" where a hostname belongs \u2014 the label \"" +
           std::string(64, 'x') + "\" is 64 characters and DNS allows at most 63"},
      {"-a.example=" + p, "",
       "has \"-a.example\" where a hostname belongs \u2014 the label \"-a\" starts or ends with "
       "`-`, which DNS does not allow"},
      {"example.com=", "", "has no pin after the `=`"},
      {"example.com=xyz", "",
       "has \"xyz\" where a pin belongs \u2014 it decodes to 2 byte(s), not the 32 a SHA-256 SPKI "
       "digest requires"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = parse_entry(c.entry);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->host, c.host);
    } else {
      ASSERT_FALSE(got);
      // The entry must come back exactly as passed in, without trimming or lower-casing.
      EXPECT_EQ(got.error().entry, c.entry);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Compares the digest with the one the test PKI gives for the same certificate, then damages the
// input in several ways.
TEST(SpkiDigest, MinimalDerWalk) {
  const auto pki = testing::TestPki::make();
  const auto der = pki.intermediate.der();
  auto digest = spki_sha256_from_cert_der(der);
  ASSERT_TRUE(digest);
  EXPECT_EQ(base64_encode(*digest), pki.intermediate.spki_pin());
  auto trailing = der;
  trailing.push_back(0);
  trailing.push_back(0xFF);
  // Bytes after the outer element lie outside its announced length and must not change the digest.
  EXPECT_EQ(spki_sha256_from_cert_der(trailing), digest);
  // The same certificate with its outer length written in five length bytes.
  std::vector<std::uint8_t> five{0x30, 0x85, 0, 0, 0, 0, 0};
  // 0x85 announces five length bytes, one more than the reader accepts, so this is refused at the
  // second byte.
  EXPECT_FALSE(spki_sha256_from_cert_der(five));
  // The first 40 bytes still announce the full length, which no longer fits, so the outer header
  // already fails.
  EXPECT_FALSE(spki_sha256_from_cert_der(std::vector<std::uint8_t>(der.begin(), der.begin() + 40)));
  EXPECT_FALSE(spki_sha256_from_cert_der({}));
}

// Begins with a closing parenthesis because it follows the list of problems, which the message
// puts in parentheses.
const char* kRefusalTail =
    "). Entries must be exactly `host=pin`: a valid DNS name, then one `=`, then a 32-byte SHA-256 "
    "SPKI digest in base64. Anything else is an operator error, not a licence to connect UNPINNED: "
    "fix the value, unset ORLIN_MAIL_TLS_PINS, or set ORLIN_MAIL_DISABLE_TLS_PIN=1 to turn overlay "
    "pinning off deliberately.";

// Goes through the outcomes of verify_host_pins with chains passed in directly, so no connection
// is involved. Each block sets its own ORLIN_MAIL_TLS_PINS and restores it on leaving.
TEST(VerifyHostPins, EnvironmentPinsAndTheirFailures) {
  // Without this, a switch set in the developer's own environment would let every refusal below
  // pass.
  ScopedEnv off("ORLIN_MAIL_DISABLE_TLS_PIN", nullptr);
  const auto pki = testing::TestPki::make();
  const auto leaf = pki.leaf({});
  const std::vector<Der> chain{leaf.der(), pki.intermediate.der()};
  const std::string inter_pin = pki.intermediate.spki_pin();
  const std::string leaf_pin = leaf.spki_pin();
  {
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", nullptr);
    EXPECT_TRUE(verify_host_pins("mail.example", chain));
    // The empty chain shows that a host without pins passes before the chain is examined.
    EXPECT_TRUE(verify_host_pins("mail.example", {}));
  }
  // An empty or blank value has to behave like an unset one, in contrast to the value of
  // separators only further down.
  for (const char* value : {"", "   "}) {
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", value);
    EXPECT_TRUE(verify_host_pins("mail.example", {}));
  }
  {
    // An intermediate match passes; host names are normalised on both sides.
    const std::string v = "example.com=" + pin_of(1) + "; EXAMPLE.com.=" + inter_pin;
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    // Two entries name this host. The first pin matches nothing in the chain and the second
    // matches the intermediate, so the pins have to be treated as alternatives.
    EXPECT_TRUE(verify_host_pins(" Example.COM. ", chain));
    EXPECT_TRUE(verify_host_pins("other.example", {}));  // not pinned
    auto no_chain = verify_host_pins("example.com", {});
    ASSERT_FALSE(no_chain);
    EXPECT_EQ(no_chain.error(),
              "tls pin: no peer certificate chain available for example.com (pins configured; "
              "fail-closed)");
    // The pin names the intermediate, so the leaf it issued does not satisfy it when presented
    // alone. The message lists just that leaf's digest, because only certificates actually given
    // are reported.
    auto leaf_only = verify_host_pins("example.com", std::vector<Der>{leaf.der()});
    ASSERT_FALSE(leaf_only);
    EXPECT_EQ(
        leaf_only.error(),
        "tls pin mismatch for example.com: no certificate SPKI in chain matched allowlist. "
        "Observed "
        "chain pins (public cert data): [\"" +
            leaf_pin +
            "\"]. Providers rotate intermediates \u2014 "
            "add the observed intermediate/root to BUILTIN_PIN_B64 or set ORLIN_MAIL_TLS_PINS; "
            "ORLIN_MAIL_DISABLE_TLS_PIN=1 only as emergency.");
    // Tag 1 with length 2 but a single byte of content: the header is refused, no digest results,
    // and the text differs from that of a mismatch.
    auto garbage = verify_host_pins("example.com", std::vector<Der>{Der{1, 2, 3}});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "tls pin: could not extract SPKI for example.com");
  }
  {
    // One malformed entry, for another host, refuses a host that has no pins at all.
    const std::string v = "good.example=" + inter_pin + ",my_host=" + inter_pin;
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    // The first entry is well formed and for another host, so it adds nothing. The refusal comes
    // from the second alone, and its text shows the host in lower case.
    auto got = verify_host_pins("Unrelated.Example", chain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "tls pin: refusing to connect to unrelated.example \u2014 the pin configuration is "
              "unusable "
              "(ORLIN_MAIL_TLS_PINS entry \"my_host=" +
                  inter_pin +
                  "\" has \"my_host\" where a hostname "
                  "belongs \u2014 '_' is not legal in a DNS label (letters, digits and `-` only) "
                  "\u2014 `_` in "
                  "particular is NOT a hostname character, and that is exactly what tells a real "
                  "host from a "
                  "URL-safe base64 pin body, so it cannot be admitted here. Check for a `:` typed "
                  "in place of "
                  "the `=`" +
                  kRefusalTail);
  }
  {
    // Separators without any entry are a configuration problem, and this host is refused although
    // nothing names it.
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", ",;,");
    auto got = verify_host_pins("mail.example", chain);
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error(),
        "tls pin: refusing to connect to mail.example \u2014 the pin configuration is unusable "
        "(ORLIN_MAIL_TLS_PINS is set to \",;,\" but contains no pin entries" +
            std::string(kRefusalTail));
  }
  {
    // The compiled-in host is pinned: an unrelated chain does not pass.
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", nullptr);
    EXPECT_EQ(builtin_pins().size(), 9u);
    // Catches a typing error in the compiled-in list, which would otherwise appear only as a
    // refusal when connecting to that host.
    for (auto text : builtin_pins()) EXPECT_TRUE(parse_pin(text)) << text;
    // The trailing dot checks that the built-in host is also recognised in its fully qualified
    // form.
    auto got = verify_host_pins(std::string(builtin_pinned_host()) + ".", chain);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("tls pin mismatch for " +
                                        std::string(builtin_pinned_host()) + ":"));
  }
}

// The notice flag lives as long as the process, so the single expected log line depends on no
// earlier test having switched the overlay off. The other tests here that verify pins unset the
// variable.
TEST(VerifyHostPins, DisableSwitchIsExplicitAndAnnouncedOnce) {
  // A lone separator makes verification refuse any host, so a pass below can only come from the
  // switch.
  ScopedEnv pins("ORLIN_MAIL_TLS_PINS", ",");
  // Near misses that must leave pinning on: white space is not trimmed, and only "1" and "true"
  // count.
  for (const char* value : {" 1", "yes", "0", "truee"}) {
    SCOPED_TRACE(value);
    ScopedEnv off("ORLIN_MAIL_DISABLE_TLS_PIN", value);
    EXPECT_FALSE(verify_host_pins("mail.example", {}));
  }
  testing::CapturedLog log;
  // Three calls with the switch on, in accepted spellings, must together leave one line in the
  // log.
  for (const char* value : {"TRUE", "1", "true"}) {
    SCOPED_TRACE(value);
    ScopedEnv off("ORLIN_MAIL_DISABLE_TLS_PIN", value);
    EXPECT_TRUE(verify_host_pins("mail.example", {}));
  }
  EXPECT_EQ(log.get(),
            std::vector<std::string>{
                "[orlin-mail-auth] TLS pinning DISABLED via ORLIN_MAIL_DISABLE_TLS_PIN=1"});
}

// ---- against openssl s_server presenting leaf + intermediate ----

std::string connect_text(std::uint16_t port, const Der& ca) {
  // Makes one complete connection to the local server and reduces the outcome to a string: "ok" or
  // the error text. `ca` becomes the account's custom authority, so the account's own
  // configuration is used instead of the shared public one.
  asio::io_context ctx;
  AccountTrust trust;
  trust.custom_cas = {ca};
  // The lambda captures nothing and takes its inputs by value. They are copied into the coroutine
  // frame and stay valid after the call expression ends.
  auto task = [](std::uint16_t p, AccountTrustPtr t) -> asio::awaitable<std::string> {
    auto c = co_await connect_tls("localhost", p, t, TrustPurpose::Https);
    co_return c ? std::string("ok") : c.error().text;
  };
  auto handle =
      core::spawn(ctx.get_executor(), task(port, std::make_shared<const AccountTrust>(trust)));
  auto out = testing::drive(ctx, handle);
  // Both layers of the result must hold a value before the text can be read. Otherwise the
  // fallback text makes the comparison in the test fail visibly.
  return out && *out ? **out : "did not finish";
}

// Runs the pin check behind a real handshake, which shows what the in-memory tests cannot: which
// certificates connect_tls hands to it.
TEST(VerifyHostPins, RealServerChains) {
  ScopedEnv off("ORLIN_MAIL_DISABLE_TLS_PIN", nullptr);
  const auto pki = testing::TestPki::make();
  testing::CertSpec spec;
  // The name connect_text connects to. Without it the host-name check would fail the handshake
  // before any pin was compared.
  spec.dns_names = {"localhost"};
  const auto leaf = pki.leaf(spec);
  // Sends the leaf and the intermediate but not the root, which the blocks below rely on.
  testing::OpensslServer server(leaf, {pki.intermediate});
  {
    const std::string v = "localhost=" + pki.intermediate.spki_pin();
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    EXPECT_EQ(connect_text(server.port(), pki.root.der()), "ok");
  }
  {
    const std::string v = "localhost=" + pin_of(9);
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    // The server sends two certificates, yet three digests are expected, in the order leaf,
    // intermediate, root: the chain is the one completed by verification.
    EXPECT_EQ(
        connect_text(server.port(), pki.root.der()),
        "tls pin mismatch for localhost: no certificate SPKI in chain matched allowlist. Observed "
        "chain pins (public cert data): [\"" +
            leaf.spki_pin() + "\", \"" + pki.intermediate.spki_pin() + "\", \"" +
            pki.root.spki_pin() + "\"]. Providers rotate intermediates \u2014 add the observed intermediate/root to "
            "BUILTIN_PIN_B64 or set ORLIN_MAIL_TLS_PINS; ORLIN_MAIL_DISABLE_TLS_PIN=1 only as "
            "emergency.");
  }
  {
    // The verified chain ends at the trusted root, which the server never sent: a pin on it
    // holds.
    const std::string v = "localhost=" + pki.root.spki_pin();
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    EXPECT_EQ(connect_text(server.port(), pki.root.der()), "ok");
  }
  {
    // The port in the host part makes this entry malformed. It names another host, but the
    // connection to localhost must still be refused, after a successful handshake.
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", "elsewhere.example:443=abc");
    EXPECT_TRUE(connect_text(server.port(), pki.root.der())
                    .starts_with("tls pin: refusing to connect to localhost \u2014"));
  }
}

TEST(VerifyHostPins, ACertificateAppendedByTheServerIsNoPinMatch) {
  // A leaf of CA1 with CA2's certificate appended to what the server sends, pinned to CA2:
  // CA2 signed nothing on the path, so the pin must not hold.
  ScopedEnv off("ORLIN_MAIL_DISABLE_TLS_PIN", nullptr);
  // Two separate authorities with different names, so nothing issued by one chains to the other.
  const auto ca1 = testing::TestPki::make("Orlin CA1");
  const auto ca2 = testing::TestPki::make("Orlin CA2");
  testing::CertSpec spec;
  spec.dns_names = {"localhost"};
  const auto leaf = ca1.leaf(spec);
  // The second authority's root travels with the handshake although it is not part of the leaf's
  // path.
  testing::OpensslServer server(leaf, {ca1.intermediate, ca2.root});
  {
    const std::string v = "localhost=" + ca2.root.spki_pin();
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    // The handshake itself succeeds, since the leaf chains to the trusted first root. The refusal
    // therefore has to be a pin mismatch and not a TLS error.
    EXPECT_TRUE(connect_text(server.port(), ca1.root.der()).starts_with("tls pin mismatch for localhost"));
  }
  {
    const std::string v = "localhost=" + ca2.root.spki_pin() + ",localhost=" + ca1.root.spki_pin();
    ScopedEnv pins("ORLIN_MAIL_TLS_PINS", v.c_str());
    // The same server and trust as above, with a pin on the real root added. Passing now shows
    // that the missing pin was the only reason for the earlier refusal, and that the unmatched pin
    // does not get in the way.
    EXPECT_EQ(connect_text(server.port(), ca1.root.der()), "ok");
  }
}

}  // namespace
}  // namespace orlin::auth::tls_pin
