// The whole road of a Gmail request over the network: the backend's request core, the
// token-sourced transport and the TLS transport, against the fake Gmail service on
// 127.0.0.1 with a test CA given as the account's extra authority.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <set>

#include "auth/account_trust.h"
#include "gmail/backend.h"
#include "rest/gmail_tls_transport.h"
#include "testing/async.h"
#include "testing/fake_gmail.h"

namespace orlin::gmail {
namespace {

namespace asio = boost::asio;

// The front of the queue is the current token, and invalidating moves on to the next. The last
// token is kept, so front() stays valid as long as the test puts in at least one; with {"stale",
// "good"}, one invalidation leaves "good".
struct HostTokens final : auth::AccessTokenSource {
  std::deque<std::string> tokens;
  int invalidated = 0;
  asio::awaitable<Result<std::string, auth::AuthError>> current_access_token() override {
    co_return tokens.front();
  }
  asio::awaitable<void> invalidate_access_token() override {
    ++invalidated;
    if (tokens.size() > 1) tokens.pop_front();
    co_return;
  }
};

// Runs one operation to its end on an io_context of its own, which is gone when the call returns.
template <class T>
Result<T, core::ProviderError> run(core::ProviderOp<T> op) {
  asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  // An operation that did not complete becomes an ordinary error, so the callers' assertions
  // report it instead of dereferencing an empty result.
  if (!out || !*out) return fail(core::ProviderError::remote("did not finish"));
  return std::move(**out);
}

TEST(GmailOverHttps, SyncsThroughTheTokenSourceAndRecoversFromA401) {
  testing::TestPki pki = testing::TestPki::make("Gmail HTTPS");
  testing::CertSpec spec;
  spec.ip_addresses = {"127.0.0.1"};
  testing::FakeGmail mailbox;
  // Twelve messages, t0 to t11, give the twelve distinct thread ids expected at the end.
  for (int i = 0; i < 12; ++i) {
    mailbox.add_message("t" + std::to_string(i), "s" + std::to_string(i), "A <a@x>", {"INBOX"});
  }
  testing::FakeGmailService service(mailbox, pki.leaf(spec, true), "good");

  auth::AccountTrustWire wire;
  wire.custom_ca_pem = pki.root.pem();
  auto trust = std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(wire));
  auto tls = std::make_shared<rest::gmail::TlsHttpTransport>();
  tls->with_trust(trust);
  auto tokens = std::make_shared<HostTokens>();
  tokens->tokens = {"stale", "good"};
  auto transport = std::make_shared<rest::gmail::TokenSourcedTransport>(tokens, tls);
  GmailBackend backend(core::AccountId{"acct"}, transport, std::nullopt, core::real_clock(),
                       "127.0.0.1:" + std::to_string(service.port()));
  // Smaller than the mailbox, so the sync should stop mid-way and have to resume from its cursor.
  backend.set_thread_chunk(5);

  // The stale token is refused once and dropped; the request is not sent again by itself.
  auto refused = run(backend.connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Gmail returned 401");
  EXPECT_EQ(tokens->invalidated, 1);
  // One refusal at the service shows that connect() itself did not retry; the next call is the one
  // that carries "good".
  EXPECT_EQ(service.unauthorised(), 1u);
  ASSERT_TRUE(run(backend.connect()));

  // A set, so a thread reported by two passes counts once: the test checks that no thread is
  // missed, not that none is repeated.
  std::set<std::string> seen;
  auto batch = run(backend.sync(std::nullopt));
  ASSERT_TRUE(batch) << batch.error().text();
  for (const auto& h : batch->added) seen.insert(h.thread_id.text);
  core::SyncCursor cursor = batch->cursor;
  // The limit of five further passes turns a cursor that never finishes into a failed check below
  // instead of an endless loop.
  for (int pass = 0; pass < 5 && core::is_mid_way(cursor); ++pass) {
    auto next = run(backend.sync(cursor));
    ASSERT_TRUE(next) << next.error().text();
    for (const auto& h : next->added) seen.insert(h.thread_id.text);
    cursor = next->cursor;
  }
  EXPECT_FALSE(core::is_mid_way(cursor));
  EXPECT_EQ(seen.size(), 12u);
  // Still the one refusal from the first connect, so the later requests all used the fresh token.
  EXPECT_EQ(service.unauthorised(), 1u);
}

}  // namespace
}  // namespace orlin::gmail
