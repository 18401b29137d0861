// Faults that only show on the wire, over TLS against the fake Gmail service: an answer to
// drafts.send too large to read, and a 204 whose connection the server keeps open.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "auth/account_trust.h"
#include "gmail/backend.h"
#include "gmail/backend_test_support.h"
#include "gmail/drafts.h"
#include "sending/confirmed_send.h"
#include "rest/gmail_tls_transport.h"
#include "testing/fake_gmail.h"

namespace orlin::gmail {
namespace {

namespace mt = core::mail_task;
using core::ProviderError;
using test::MemoryJournal;
using test::run;
using test::run_journaled;
using testing::ScriptedReply;

// The draft is saved from these bytes and intent_for digests the same bytes, so the confirmed
// digest matches the stored draft.
constexpr std::string_view kMessage =
    "From: me@example.com\r\nTo: you@example.com\r\nSubject: hello\r\n\r\nbody\r\n";

// Hands out "good", the token FakeGmailService is built to accept in WireRig, so authentication
// plays no part in these tests and invalidating has nothing to do.
struct BearerToken final : auth::AccessTokenSource {
  boost::asio::awaitable<Result<std::string, auth::AuthError>> current_access_token() override {
    co_return std::string("good");
  }
  boost::asio::awaitable<void> invalidate_access_token() override { co_return; }
};

// The backend over the TLS transport, against the fake service.
struct WireRig {
  // Members are destroyed in reverse order: the backend goes first, then the service, and the
  // mailbox the service works on outlives both.
  testing::TestPki pki = testing::TestPki::make("Gmail faults");
  testing::FakeGmail mailbox;
  std::unique_ptr<testing::FakeGmailService> service;
  std::shared_ptr<GmailBackend> backend;

  WireRig() {
    testing::CertSpec spec;
    spec.ip_addresses = {"127.0.0.1"};
    service = std::make_unique<testing::FakeGmailService>(mailbox, pki.leaf(spec, true), "good");
    auth::AccountTrustWire wire;
    wire.custom_ca_pem = pki.root.pem();
    auto trust = std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(wire));
    auto tls = std::make_shared<rest::gmail::TlsHttpTransport>();
    tls->with_trust(trust);
    auto transport =
        std::make_shared<rest::gmail::TokenSourcedTransport>(std::make_shared<BearerToken>(), tls);
    // The service must exist before this point, because its port becomes part of the host the
    // backend connects to.
    backend = std::make_shared<GmailBackend>(core::AccountId{"acct"}, transport, std::nullopt,
                                             core::real_clock(),
                                             "127.0.0.1:" + std::to_string(service->port()));
    backend->set_sleeper(std::make_shared<test::RecordingSleeper>());
  }
};

// The nonce is fixed, so equal bytes give an equal intent, and a repeated SendDraft presents
// exactly what the first one did.
std::string intent_for(std::string_view bytes) {
  return "nonce-1;sha256=" + sending::send_content_digest(bytes);
}

// In both cases the mailbox ends up with one sent message while the client gets no usable answer.
// The error must therefore say "uncertain", since a plain failure would invite a second send of
// the same mail.
TEST(GmailOnTheWire, AnOversizeAnswerToASendIsUncertainAndNeverSentAgain) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "a length over the ceiling, body never sent" : "a ceiling-sized body");
    WireRig rig;
    ASSERT_TRUE(run(rig.backend->execute_task(mt::SaveDraft{"d1", std::string(kMessage), {}})));
    if (announced) {
      auto reply = ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n{");
      // One byte of the promised 40,000,000 arrives and the connection stays open, so neither the
      // rest of the body nor an end of stream will come. The refusal has to follow from the
      // declared length.
      reply.keep_open = true;
      rig.service->wire_next("POST", "/drafts/send", reply);
    } else {
      // Carried out, and answered with more than any JSON answer may hold.
      rig.mailbox.carry_out_then_answer(
          "/drafts/send",
          {200, "\"" + std::string(rest::gmail::kJsonResponseCeiling, 'x') + "\"", std::nullopt});
    }
    // One journal serves both attempts of a pass, which is how the second attempt can find the
    // record left by the first.
    auto journal = std::make_shared<MemoryJournal>();
    auto first = run_journaled(
        journal, rig.backend->execute_task(mt::SendDraft{"d1", intent_for(kMessage)}));
    ASSERT_FALSE(first);
    EXPECT_TRUE(send_is_uncertain(first.error())) << first.error().text();
    // The text pins the cause to the size limit, so a timeout or a dropped connection cannot pass
    // for it.
    EXPECT_NE(first.error().detail().find("byte ceiling"), std::string::npos);
    EXPECT_EQ(journal->state("d1"), sending::SendRecordState::Submitted);

    // Same journal and same intent again: the answer is still uncertain, and the counts below stay
    // at one because no second POST reached the service.
    auto second = run_journaled(
        journal, rig.backend->execute_task(mt::SendDraft{"d1", intent_for(kMessage)}));
    ASSERT_FALSE(second);
    EXPECT_TRUE(send_is_uncertain(second.error()));
    EXPECT_EQ(rig.mailbox.count("POST", "/drafts/send"), 1u);
    EXPECT_EQ(rig.mailbox.sent().size(), 1u);
  }
}

// A 204 has no body by the rules of HTTP, so reading must stop at the blank line. A reader that
// waited for the stream to end would hang here.
TEST(GmailOnTheWire, ANoContentAnswerEndsWithItsHeadEvenOnAnOpenConnection) {
  WireRig rig;
  ASSERT_TRUE(run(rig.backend->execute_task(mt::SaveDraft{"d1", std::string(kMessage), {}})));
  ASSERT_EQ(rig.mailbox.drafts().size(), 1u);
  // The draft is deleted, and the answer has neither a length nor an end of stream.
  auto reply = ScriptedReply::raw("HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n\r\n");
  reply.keep_open = true;
  rig.service->wire_next("DELETE", "/drafts/", reply);
  auto removed = run(rig.backend->discard_draft("d1"));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_TRUE(rig.mailbox.drafts().empty());
  // A single DELETE shows that the first answer was accepted and the request was not repeated.
  EXPECT_EQ(rig.mailbox.count("DELETE", "/drafts/"), 1u);
}

TEST(GmailOnTheWire, ADraftLargerThanTheJsonCeilingIsReadBackWholeBeforeItIsSent) {
  // The read-back streams through its decoder: the send goes ahead only when the bytes read
  // back are the bytes confirmed.
  std::string message = "From: me@example.com\r\nTo: you@example.com\r\nSubject: large\r\n\r\n";
  // Each line adds 77 bytes: 9 for the number and space, 66 letters and 2 for the line ending. The
  // running number makes each line different, so a lost, repeated or swapped piece of the
  // read-back would change the digest.
  for (std::size_t line = 0; message.size() < rest::gmail::kJsonResponseCeiling + 4096; ++line) {
    message += fmt::format("{:08} ", line) + std::string(66, static_cast<char>('a' + line % 26));
    message += "\r\n";
  }
  WireRig rig;
  auto saved = run(rig.backend->execute_task(mt::SaveDraft{"d1", message, {}}));
  ASSERT_TRUE(saved) << saved.error().text();
  auto journal = std::make_shared<MemoryJournal>();
  auto sent =
      run_journaled(journal, rig.backend->execute_task(mt::SendDraft{"d1", intent_for(message)}));
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(rig.mailbox.sent().size(), 1u);
  // The comparison starts at the blank line after the headers, so the whole body must match while
  // the headers may differ.
  EXPECT_TRUE(rig.mailbox.sent().front().ends_with(message.substr(message.find("\r\n\r\n"))));
}

}  // namespace
}  // namespace orlin::gmail
