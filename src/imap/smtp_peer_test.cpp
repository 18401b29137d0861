// Submission and probe against a real SMTP server (aiosmtpd on 127.0.0.1): STARTTLS and TLS
// from the first byte, AUTH PLAIN and LOGIN, the loopback certificate confirmation, and the
// two ways a server can leave after taking the whole message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "auth/account_trust.h"
#include "core/runtime.h"
#include "imap/smtp_submit.h"
#include "testing/async.h"
#include "testing/smtp_peers.h"

namespace orlin::imap {
namespace {

namespace asio = boost::asio;
using testing::AiosmtpdPeer;

// One message exercises several rules at once: the peer refuses one of the two To recipients, the
// Bcc address must reach the envelope but not the data, and the body lines starting with dots must
// arrive as written, although a dot at the start of a line is doubled on the wire.
const std::string kMessage =
    "From: Alice <alice@mail.test>\r\n"
    "To: bob@y.test, nobody@refused.test\r\n"
    "Bcc: hidden@z.test\r\n"
    "Subject: peer test\r\n"
    "\r\n"
    ".a line that starts with a dot\r\n"
    "..and one with two\r\n";

// Each test gets its own `ctx`, and the helpers drive one coroutine on it to its end, so a test
// reads as a sequence of plain calls.
class SmtpPeerTest : public ::testing::Test {
 protected:
  // Made once for the suite and lent to every peer. Peers are locals of a test, so they are gone
  // before the teardown deletes it.
  static void SetUpTestSuite() { pki_ = new testing::TestPki(testing::TestPki::make("Orlin SMTP")); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static testing::TestPki* pki_;

  asio::io_context ctx;

  // The default password is the one the peer accepts; a test passes another to be refused.
  static ImapConfig config_for(const AiosmtpdPeer& peer, SmtpSecurity security,
                               std::string password = "alice-pw") {
    ImapConfig c;
    c.username = "alice@mail.test";
    c.password = std::move(password);
    c.smtp_host = "127.0.0.1";
    c.smtp_port = peer.port();
    c.smtp_security = security;
    return c;
  }

  // The trust of an account whose user confirmed the peer's certificate.
  static auth::AccountTrustPtr confirmed(const AiosmtpdPeer& peer) {
    // Only the SMTP loopback fingerprint is set, taken from the very leaf certificate the peer
    // presents. Tests pass a null trust instead to stand for a certificate nobody confirmed.
    auto trust = std::make_shared<auth::AccountTrust>();
    trust->smtp_loopback_cert = auth::CertFingerprint::of_der(peer.leaf().der());
    return trust;
  }

  // A refused submission is an ordinary return value here, the error side of the Result. The test
  // fails only if the coroutine itself yields nothing.
  Result<SmtpAccepted, SmtpSubmitError> submit(ImapConfig config, auth::AccountTrustPtr trust,
                                               std::string raw = kMessage) {
    auto task = core::spawn(ctx.get_executor(),
                            smtp_submit_with_timeout(SmtpTiming{&core::real_clock()}, config,
                                                     std::move(trust), std::move(raw)));
    auto done = testing::drive(ctx, task);
    EXPECT_TRUE(done.has_value() && done->has_value());
    // EXPECT_TRUE records a failure but carries on, and ASSERT cannot be used in a function that
    // returns a value, so this stops before an empty result is dereferenced.
    if (!done || !done->has_value()) std::abort();
    return std::move(**done);
  }

  // A failed probe is a value like a successful one and is returned to the test, which picks the
  // outcome apart.
  core::SubmissionProbe probe(ImapConfig config, auth::AccountTrustPtr trust) {
    auto task = core::spawn(ctx.get_executor(), smtp_probe_with_timeout(
                                                    SmtpTiming{&core::real_clock()}, config,
                                                    std::move(trust)));
    auto done = testing::drive(ctx, task);
    EXPECT_TRUE(done.has_value() && done->has_value());
    if (!done || !done->has_value()) std::abort();
    return std::move(**done);
  }
};

testing::TestPki* SmtpPeerTest::pki_ = nullptr;

TEST_F(SmtpPeerTest, DeliversOverStartTlsAndImplicitTls) {
  struct Case {
    const char* name;
    AiosmtpdPeer::Security peer_security;
    SmtpSecurity security;
    bool login_only;
  };
  const Case cases[] = {
      {"STARTTLS, AUTH PLAIN", AiosmtpdPeer::Security::StartTls, SmtpSecurity::StartTls, false},
      {"TLS from the first byte, AUTH PLAIN", AiosmtpdPeer::Security::ImplicitTls,
       SmtpSecurity::Tls, false},
      {"STARTTLS, AUTH LOGIN only", AiosmtpdPeer::Security::StartTls, SmtpSecurity::StartTls,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case starts the delivery and connection counts at zero, so both must be
    // exactly 1 below.
    AiosmtpdPeer peer(*pki_, {.security = c.peer_security, .login_only = c.login_only});
    auto r = submit(config_for(peer, c.security), confirmed(peer));
    ASSERT_TRUE(r.has_value()) << r.error().error.text;
    // The submission succeeds although one address was refused, because others were accepted; the
    // refusal is reported here and that address is absent from `rcpt_to`.
    EXPECT_EQ(r->rejected, std::vector<std::string>{
                               "nobody@refused.test: 550 5.1.1 <nobody@refused.test>: recipient "
                               "refused"});
    const auto delivered = peer.deliveries();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].mail_from, "alice@mail.test");
    EXPECT_EQ(delivered[0].rcpt_to, (std::vector<std::string>{"bob@y.test", "hidden@z.test"}));
    EXPECT_TRUE(delivered[0].tls);
    // The server sees the message without its Bcc line, dots as written.
    EXPECT_EQ(delivered[0].data, strip_bcc_header(kMessage));
    EXPECT_EQ(peer.connections(), 1u);
  }
}

TEST_F(SmtpPeerTest, RefusalsBeforeAnythingIsSent) {
  // All three blocks share this peer, so the counts at the end cover them together.
  AiosmtpdPeer peer(*pki_, {});
  {
    SCOPED_TRACE("wrong password: PLAIN refused, then LOGIN refused");
    auto r = submit(config_for(peer, SmtpSecurity::StartTls, "wrong"), confirmed(peer));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.kind, SessionError::Kind::Auth);
    // The text names LOGIN, the mechanism tried last, and not the PLAIN attempt refused before it.
    EXPECT_EQ(r.error().error.text,
              "SMTP AUTH LOGIN failed: 535 5.7.8 Authentication credentials invalid");
    EXPECT_FALSE(r.error().maybe_delivered);
  }
  {
    SCOPED_TRACE("loopback certificate never confirmed");
    auto r = submit(config_for(peer, SmtpSecurity::StartTls), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.kind, SessionError::Kind::Certificate);
    EXPECT_NE(r.error().error.text.find("[orlin-tofu state=unconfirmed"), std::string::npos)
        << r.error().error.text;
    EXPECT_FALSE(r.error().maybe_delivered);
  }
  {
    SCOPED_TRACE("TLS spoken to a STARTTLS port");
    // The client starts a TLS handshake while the server is waiting to speak plain SMTP. Only the
    // start of the error text is checked, so the detail after it may vary.
    auto r = submit(config_for(peer, SmtpSecurity::Tls), confirmed(peer));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.kind, SessionError::Kind::Network);
    EXPECT_TRUE(r.error().error.text.starts_with("tls handshake failed: "))
        << r.error().error.text;
  }
  EXPECT_TRUE(peer.deliveries().empty());
  // One connection per block: even the unconfirmed certificate is seen only after connecting, and
  // no failure leads to a second attempt.
  EXPECT_EQ(peer.connections(), 3u);
}

// A server that has the whole message and leaves without answering may have delivered it:
// the failure must say so, whichever way the connection ends.
TEST_F(SmtpPeerTest, LeavingAfterTheDataIsAnUncertainOutcome) {
  // The two endings can reach the client differently, a reset as a failed read and an orderly
  // close as a stream that ends without a reply. Submission handles these in separate branches,
  // and both must set `maybe_delivered`.
  const AiosmtpdPeer::AfterData endings[] = {AiosmtpdPeer::AfterData::Drop,
                                             AiosmtpdPeer::AfterData::CloseQuietly};
  for (const auto ending : endings) {
    SCOPED_TRACE(ending == AiosmtpdPeer::AfterData::Drop ? "reset" : "orderly close");
    AiosmtpdPeer peer(*pki_, {.after_data = ending});
    auto r = submit(config_for(peer, SmtpSecurity::StartTls), confirmed(peer));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.kind, SessionError::Kind::Network) << r.error().error.text;
    EXPECT_TRUE(r.error().maybe_delivered) << r.error().error.text;
    // And it was in fact delivered.
    EXPECT_EQ(peer.deliveries().size(), 1u);
  }
}

TEST_F(SmtpPeerTest, ProbeSendsNothing) {
  AiosmtpdPeer peer(*pki_, {});
  EXPECT_EQ(probe(config_for(peer, SmtpSecurity::StartTls), confirmed(peer)),
            core::SubmissionProbe(core::submission_probe::Ok{}));
  const auto wrong = probe(config_for(peer, SmtpSecurity::StartTls, "wrong"), confirmed(peer));
  // `get_if` yields null for any other outcome, hence the ASSERT before each use. The pointer
  // refers into the named result, which must stay alive while it is read.
  const auto* failed = std::get_if<core::submission_probe::Failed>(&wrong);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind, core::ProbeFailure::Auth);
  const auto untrusted = probe(config_for(peer, SmtpSecurity::StartTls), nullptr);
  failed = std::get_if<core::submission_probe::Failed>(&untrusted);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind, core::ProbeFailure::Certificate);
  // Even the probe that succeeded leaves no delivery, since it goes from authentication straight
  // to QUIT.
  EXPECT_TRUE(peer.deliveries().empty());
  EXPECT_EQ(peer.connections(), 3u);
}

}  // namespace
}  // namespace orlin::imap
