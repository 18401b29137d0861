// The whole road of Graph requests over the network: the backend's request core, the
// token-sourced transport and the TLS transport, against the fake Graph mailbox on
// 127.0.0.1 with a test CA given as the account's extra authority.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "auth/account_trust.h"
#include "graph/backend.h"
#include "rest/graph_tls_transport.h"
#include "testing/async.h"
#include "testing/fake_graph.h"

namespace orlin::graph {
namespace {

namespace asio = boost::asio;

// Hands out the same token on each call, and invalidating it changes nothing, so a refused token
// would simply be offered again.
struct FixedToken final : auth::AccessTokenSource {
  asio::awaitable<Result<std::string, auth::AuthError>> current_access_token() override {
    co_return std::string("graph-token");
  }
  asio::awaitable<void> invalidate_access_token() override { co_return; }
};

// Each operation gets its own io_context and is driven to its end there. Either empty layer of the
// driven result becomes an ordinary error, so a stalled operation fails its assertion instead of
// being dereferenced.
template <class T>
Result<T, core::ProviderError> run(core::ProviderOp<T> op) {
  asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  if (!out || !*out) return fail(core::ProviderError::remote("did not finish"));
  return std::move(**out);
}

testing::FakeGraphMessage message(std::string id, std::string conv, std::string folder,
                                  std::string subject, std::string received) {
  testing::FakeGraphMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conv);
  m.folder_id = std::move(folder);
  m.subject = std::move(subject);
  m.from = "ann@example.org";
  // Built from the member because the parameter has already been moved from.
  m.body = "body of " + m.subject;
  m.received = std::move(received);
  return m;
}

// The stages build on each other: the cursor left by the inbox sync serves the later delta, and
// the deletion of m1 shapes the conversation read after it.
TEST(GraphOverHttps, SyncsTwoFoldersReadsAConversationAndSearches) {
  testing::TestPki pki = testing::TestPki::make("Graph HTTPS");
  testing::CertSpec spec;
  // The client connects by address, so the certificate has to name that address to pass
  // verification.
  spec.ip_addresses = {"127.0.0.1"};
  testing::FakeGraph mailbox;
  mailbox.add_folder("AAMkInbox", "Inbox", "inbox");
  mailbox.add_folder("AAMkProj", "Projects");
  mailbox.add_message(message("m1", "conv-a", "AAMkInbox", "Budget", "2024-01-01T10:00:00Z"));
  auto reply = message("m2", "conv-a", "AAMkInbox", "Re: Budget", "2024-01-01T11:00:00Z");
  // Attached to m2, which outlives the deletion of m1, so it can still be fetched at the end.
  reply.attachments.push_back({"att1", "sheet.csv", "text/csv", "a,b\n1,2\n"});
  mailbox.add_message(reply);
  mailbox.add_message(message("m3", "conv-b", "AAMkInbox", "Lunch", "2024-01-02T10:00:00Z"));
  mailbox.add_message(message("p1", "conv-p", "AAMkProj", "Roadmap", "2024-01-03T10:00:00Z"));
  testing::FakeGraphService service(mailbox, pki.leaf(spec, true), "graph-token");

  auth::AccountTrustWire wire;
  // The test root is in no system store; without it here the TLS handshake would fail.
  wire.custom_ca_pem = pki.root.pem();
  auto trust = std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(wire));
  auto tls = std::make_shared<rest::graph::TlsHttpTransport>();
  tls->with_trust(trust);
  auto transport =
      std::make_shared<rest::graph::TokenSourcedTransport>(std::make_shared<FixedToken>(), tls);
  // The last argument points the backend's requests at the local service.
  GraphBackend backend(core::AccountId{"m365"}, transport, std::nullopt, core::real_clock(),
                       service.base());

  ASSERT_TRUE(run(backend.connect()));
  auto scopes = run(backend.list_sync_scopes());
  ASSERT_TRUE(scopes) << scopes.error().text();
  ASSERT_EQ(scopes->size(), 2u);
  EXPECT_EQ((*scopes)[0].scope_key, "INBOX");
  EXPECT_EQ((*scopes)[1].scope_key, "AAMkProj");

  // The inbox in pages of two: a next link, then a delta link.
  std::map<std::string, core::ThreadHeader> inbox;
  std::optional<core::SyncCursor> cursor =
      core::SyncCursor{core::sync_cursor::Graph{"", "INBOX", false}};
  // Three inbox messages at two to a page take two passes; the limit of five only keeps a cursor
  // that never settles from looping forever.
  for (int pass = 0; pass < 5; ++pass) {
    auto batch = run(backend.sync(cursor));
    ASSERT_TRUE(batch) << batch.error().text();
    // Keyed by thread, so m1 and m2 merge under conv-a and three messages leave two entries.
    for (const auto& h : batch->added) inbox[h.thread_id.text] = h;
    for (const auto& h : batch->updated) inbox[h.thread_id.text] = h;
    cursor = batch->cursor;
    if (!core::is_mid_way(*cursor)) break;
  }
  EXPECT_EQ(inbox.size(), 2u);
  EXPECT_TRUE(inbox.contains("gph/conv-a"));

  auto projects =
      run(backend.sync(core::SyncCursor{core::sync_cursor::Graph{"", "AAMkProj", false}}));
  ASSERT_TRUE(projects) << projects.error().text();
  ASSERT_EQ(projects->added.size(), 1u);
  // The label holds the folder's id, not its display name "Projects".
  EXPECT_EQ(projects->added[0].labels,
            std::vector<core::FolderRole>{core::FolderRole::custom("AAMkProj")});

  // A change and a deletion arrive through the stored delta link.
  mailbox.add_message(message("m4", "conv-b", "AAMkInbox", "Re: Lunch", "2024-01-04T10:00:00Z"));
  mailbox.remove_message("m1");
  auto delta = run(backend.sync(cursor));
  ASSERT_TRUE(delta) << delta.error().text();
  ASSERT_EQ(delta->updated.size(), 1u);
  EXPECT_EQ(delta->updated[0].thread_id.text, "gph/conv-b");
  // A deletion is reported by message, not by thread, since conv-a lives on through m2.
  EXPECT_EQ(delta->removed_messages, std::vector<core::MessageId>{core::MessageId{"gph/m1"}});

  auto thread = run(backend.fetch_thread_messages(core::ThreadId{"gph/conv-a"}));
  ASSERT_TRUE(thread) << thread.error().text();
  // Only m2 is left of conv-a.
  ASSERT_EQ(thread->size(), 1u);
  ASSERT_EQ((*thread)[0].attachments.size(), 1u);
  EXPECT_EQ((*thread)[0].attachments[0].filename, "sheet.csv");
  auto bytes = run(backend.fetch_attachment((*thread)[0].message_id, "att1"));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "a,b\n1,2\n");

  auto hits = run(backend.search("Roadmap"));
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].thread_id.text, "gph/conv-p");

  // Checks that the token went out with every request of the whole run, including those that
  // followed links.
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer graph-token") << r.target;
  }
}

}  // namespace
}  // namespace orlin::graph
