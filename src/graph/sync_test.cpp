#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "graph/backend.h"
#include "graph/backend_test_support.h"
#include "graph/model.h"
#include "testing/captured_log.h"

namespace orlin::graph {
namespace {

using core::FolderRole;
using core::ProviderError;
using core::SyncBatch;
using core::sync_cursor::Graph;
using test::ok;
using test::Rig;
using test::run;
using test::status;

const std::string kRoot(test::kRoot);
const std::string kSelect =
    "?$select=id,conversationId,subject,bodyPreview,from,isRead,hasAttachments,receivedDateTime,"
    "importance,flag,sentDateTime,categories&$orderby=receivedDateTime+desc";

std::string fresh_url(std::string_view folder) {
  return kRoot + "/mailFolders/" + std::string(folder) + "/messages/delta" + kSelect;
}
std::string link(std::string_view tail) { return kRoot + "/" + std::string(tail); }

std::string message(int n, std::string conv = {}, bool read = true, bool flagged = false) {
  if (conv.empty()) conv = "c" + std::to_string(n);
  return R"({"id":"m)" + std::to_string(n) + R"(","conversationId":")" + conv +
         R"(","subject":"s","isRead":)" + (read ? "true" : "false") + R"(,"flag":{"flagStatus":")" +
         (flagged ? "flagged" : "notFlagged") + R"("},"receivedDateTime":"2024-01-01T00:00:00Z"})";
}

std::string page(int from, int count, std::string_view link_kind, std::string_view url) {
  std::string values;
  for (int i = from; i < from + count; ++i) values += (values.empty() ? "" : ",") + message(i);
  return R"({"value":[)" + values + R"(],")" + std::string(link_kind) + R"(":")" +
         std::string(url) + R"("})";
}

// Answers by exact URL; every request's URL is logged by the transport.
struct Routes {
  std::map<std::string, std::deque<rest::graph::HttpResponse>> answers;
  void add(std::string url, rest::graph::HttpResponse r) {
    answers[std::move(url)].push_back(std::move(r));
  }
  test::RouteTransport::Answer operator()(const rest::graph::HttpRequest& r) {
    auto it = answers.find(r.url);
    if (it == answers.end() || it->second.empty()) return status(599, "unrouted " + r.url);
    auto a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }
};

// No message has the id `key`: what a conversation re-read that finds none asks, as a thread
// may be keyed by the id of a message without a conversation.
void no_message(Routes& routes, std::string_view key) {
  routes.add(kRoot + "/messages/" + *message_path_id(key) +
                 "?$select=" + url_encode(std::string(kDeltaSelect) + ",parentFolderId"),
             status(404, R"({"error":{"code":"ErrorItemNotFound"}})"));
}

// A mailbox whose well-known folder paths name none of the listed folders.
void no_system_folders(Routes& routes) {
  for (const char* name : {"inbox", "drafts", "sentitems", "deleteditems", "archive", "junkemail"})
    routes.add(kRoot + "/mailFolders/" + name + "?$select=id", status(404));
}

std::optional<core::SyncCursor> cursor(std::string delta, std::string folder, bool mid = false) {
  return core::SyncCursor{Graph{std::move(delta), std::move(folder), mid}};
}

const Graph& graph_of(const SyncBatch& b) { return std::get<Graph>(b.cursor); }

TEST(GraphDeltaSync, FreshRoundStopsAtTheWindowAndContinues) {
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(fresh_url("F"), ok(page(0, 100, "@odata.nextLink", link("delta?p=1"))));
  routes->add(link("delta?p=1"), ok(page(100, 100, "@odata.nextLink", link("delta?p=2"))));
  routes->add(link("delta?p=2"), ok(page(200, 100, "@odata.nextLink", link("delta?p=3"))));
  routes->add(link("delta?p=3"), ok(page(300, 50, "@odata.deltaLink", link("delta?d=1"))));
  routes->add(kRoot + "/mailFolders?$top=100",
              ok(R"({"value":[{"id":"F","displayName":"Projects"}]})"));
  no_system_folders(*routes);
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };

  auto first = run(rig.backend->sync(cursor("", "F")));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->added.size(), 200u);
  EXPECT_EQ(graph_of(*first), (Graph{link("delta?p=2"), "F", true}));
  EXPECT_EQ(first->added[0].labels, std::vector<FolderRole>{FolderRole::custom("F")});
  // The delta requests carry their own Prefer with the page size.
  const auto& req = rig.transport->log[0];
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].second, "IdType=\"ImmutableId\", odata.maxpagesize=100");

  auto second = run(rig.backend->sync(first->cursor));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->added.size(), 150u);
  EXPECT_TRUE(second->updated.empty());
  EXPECT_EQ(graph_of(*second), (Graph{link("delta?d=1"), "F", false}));
}

TEST(GraphDeltaSync, SmallerWindowAndNoCursorReadsTheInbox) {
  Rig rig;
  rig.backend->set_sync_window(0);  // at least one item
  auto routes = std::make_shared<Routes>();
  routes->add(kRoot + "/mailFolders/inbox/messages/delta" + kSelect,
              ok(page(0, 1, "@odata.nextLink", link("delta?p=1"))));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  auto b = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(graph_of(*b), (Graph{link("delta?p=1"), std::nullopt, true}));
  EXPECT_EQ(b->added[0].labels, std::vector<FolderRole>{FolderRole()});
}

TEST(GraphDeltaSync, OneConversationTalliesItsMessages) {
  Rig rig;
  rig.transport->queued.push_back(ok(R"({"value":[)" + message(1, "c", false) + "," +
                                     message(2, "c", true, true) + "," + message(3, "c", false) +
                                     R"(],"@odata.deltaLink":")" + link("d") + R"("})"));
  auto b = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->added.size(), 1u);
  ASSERT_EQ(b->updated.size(), 2u);
  for (const auto& h : {b->added[0], b->updated[0], b->updated[1]}) {
    EXPECT_EQ(h.message_count, 3u);
    EXPECT_EQ(h.unread_count, 2u);
    EXPECT_TRUE(h.starred);
  }
  // Known from now on: the next pass reports the thread as changed.
  rig.transport->queued.push_back(
      ok(R"({"value":[)" + message(4, "c") + R"(],"@odata.deltaLink":")" + link("d2") + R"("})"));
  auto next = run(rig.backend->sync(b->cursor));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->added.empty());
  EXPECT_EQ(next->updated.size(), 1u);
}

TEST(GraphDeltaSync, RemovedItemsBecomeDeletedMessagesAndGoneThreads) {
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(link("d0"), ok(R"({"value":[
      {"id":" m9 ","@removed":{"reason":"deleted"}},
      {"id":"m8","@removed":{"reason":"changed"}},
      {"id":"m7","conversationId":"it's","@removed":{"reason":"deleted"}},
      {"id":"m6","conversationId":"kept","@removed":{"reason":"deleted"}}],
      "@odata.deltaLink":")" +
                             link("d1") + R"("})"));
  routes->add(kRoot + "/messages/m9?$select=id,conversationId",
              status(404, R"({"error":{"code":"ErrorItemNotFound"}})"));
  routes->add(kRoot + "/messages/m8?$select=id,conversationId", ok(R"({"id":"m8"})"));
  routes->add(kRoot + "/messages/m7?$select=id,conversationId", status(404));
  routes->add(kRoot + "/messages/m6?$select=id,conversationId", status(404));
  // A quote in a conversation id is doubled inside the filter literal.
  routes->add(
      kRoot + "/mailFolders/INBOX/messages?$filter=conversationId%20eq%20%27it%27%27s%27&$top=50",
      ok(R"({"value":[]})"));
  no_message(*routes, "it's");
  routes->add(
      kRoot + "/mailFolders/INBOX/messages?$filter=conversationId%20eq%20%27kept%27&$top=50",
      ok(R"({"value":[{"id":"a","conversationId":"kept","receivedDateTime":"2024-01-02T00:00:00Z","subject":"new"},
                              {"id":"b","conversationId":"kept","receivedDateTime":"2024-01-01T00:00:00Z","subject":"old"}]})"));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };

  auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->removed_messages,
            (std::vector<core::MessageId>{{"gph/m6"}, {"gph/m7"}, {"gph/m9"}}));
  EXPECT_EQ(b->removed, (std::vector<core::ThreadId>{{"gph/it's"}}));
  ASSERT_EQ(b->updated.size(), 1u);
  EXPECT_EQ(b->updated[0].thread_id.text, "gph/kept");
  EXPECT_EQ(b->updated[0].subject, "new");
  EXPECT_EQ(graph_of(*b).delta_link, link("d1"));
}

TEST(GraphDeltaSync, AnExpiredLinkIsAnInvalidCursor) {
  // The account hears of it, so that it reconciles the folder against a full listing: a
  // fresh round within the call would hide the deletions made while the link was dead.
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(link("old"), status(410));
  routes->add(fresh_url("INBOX"), ok(page(0, 2, "@odata.deltaLink", link("new"))));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  auto b = run(rig.backend->sync(cursor(link("old"), "INBOX")));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ProviderError::Kind::CursorInvalid);
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/old"});
  // The fresh round the account then asks for reads the folder anew.
  auto fresh = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(graph_of(*fresh), (Graph{link("new"), "INBOX", false}));

  // A fresh round that keeps answering 410 surfaces it after one restart.
  Rig gone;
  gone.transport->route = [](const auto&) -> test::RouteTransport::Answer { return status(410); };
  auto r = run(gone.backend->sync(cursor("", "INBOX")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::CursorInvalid);
  EXPECT_EQ(gone.transport->log.size(), 2u);
}

TEST(GraphDeltaSync, RefusedDeltaFallsBackToBareQueryThenPages) {
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(fresh_url("INBOX"),
              status(400, R"({"error":{"code":"BadRequest","message":"orderby"}})"));
  routes->add(kRoot + "/mailFolders/INBOX/messages/delta", status(501));
  routes->add(
      kRoot + "/mailFolders/INBOX/messages?$top=100",
      ok(R"({"value":[)" + message(1) + R"(],"@odata.nextLink":")" + link("pg?2") + R"("})"));
  routes->add(link("pg?2"), ok(R"({"value":[)" + message(2) + "," + message(3, "c2") + R"(]})"));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  auto b = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->added.size(), 2u);
  EXPECT_EQ(b->updated.size(), 1u);
  EXPECT_EQ(graph_of(*b), (Graph{"", "INBOX", false}));

  // When the page-by-page read fails too, both failures are named.
  routes->answers[kRoot + "/mailFolders/INBOX/messages?$top=100"] = {status(500)};
  auto r = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "Graph refused this folder's delta (provider rejected the request: Graph HTTP 501) AND "
            "the non-delta fallback read failed too (provider rejected the request: Graph HTTP "
            "500) \u2014 this folder is not syncing");
}

TEST(GraphDeltaSync, RefusedStoredLinkGoesStraightToPages) {
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(link("d0"), status(400));
  routes->add(kRoot + "/mailFolders/INBOX/messages?$top=100", ok(R"({"value":[]})"));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"/d0", "/mailFolders/INBOX/messages?$top=100"}));
}

TEST(GraphDeltaSync, PageWithoutLinksFails) {
  Rig rig;
  rig.transport->queued.push_back(ok(R"({"value":[)" + message(1) + "]}"));
  auto r = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Graph delta page missing deltaLink");
  // The thread was recorded all the same.
  EXPECT_TRUE(rig.backend->known_threads().contains("c1"));
}

TEST(GraphDeltaSync, LinksOffTheGraphHostAreNeverRequestedNorStored) {
  struct Case {
    std::string stored;
    std::string answered_next;
    ProviderError::Kind kind;
  } cases[] = {
      // A stored link that fails the check is no cursor: the folder starts over.
      {"https://evil.example/v1.0/me/delta", "", ProviderError::Kind::CursorInvalid},
      {"http://graph.microsoft.com/v1.0/me/delta", "", ProviderError::Kind::CursorInvalid},
      {"https://me@graph.microsoft.com/v1.0/me/delta", "", ProviderError::Kind::CursorInvalid},
      {link("d0"), "https://evil.example/next", ProviderError::Kind::CursorInvalid},
      {"", "https://evil.example/next", ProviderError::Kind::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.answered_next);
    Rig rig;
    rig.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
      return ok(R"({"value":[],"@odata.nextLink":")" + c.answered_next + R"("})");
    };
    auto r = run(rig.backend->sync(cursor(c.stored, "INBOX")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == ProviderError::Kind::Remote) {
      EXPECT_TRUE(r.error().detail().starts_with("Graph nextLink refused (")) << r.error().detail();
    }
    for (const auto& req : rig.transport->log) {
      EXPECT_TRUE(req.url.starts_with("https://graph.microsoft.com/")) << req.url;
    }
  }

  // A round that ends on a delta link off the host keeps its changes but not the link.
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(fresh_url("INBOX"),
              ok(page(0, 1, "@odata.deltaLink", "https://evil.example/v1.0/me/delta?t=1")));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  auto b = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->added.size(), 1u);
  EXPECT_EQ(graph_of(*b), (Graph{"", "INBOX", false}));
  // The next pass starts a fresh round instead of failing on the link.
  auto next = run(rig.backend->sync(b->cursor));
  ASSERT_TRUE(next) << next.error().text();
  for (const auto& req : rig.transport->log) {
    EXPECT_TRUE(req.url.starts_with("https://graph.microsoft.com/")) << req.url;
  }
}

TEST(GraphDeltaSync, ARepeatedPageLinkEndsThePass) {
  Rig rig;
  rig.transport->route = [](const auto&) -> test::RouteTransport::Answer {
    return ok(R"({"value":[],"@odata.nextLink":")" + link("same") + R"("})");
  };
  auto r = run(rig.backend->sync(cursor("", "INBOX")));
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.transport->log.size(), 2u);
}

TEST(GraphDeltaSync, ForeignCursorIsRefusedWithoutARequest) {
  Rig rig;
  auto r = run(rig.backend->sync(core::SyncCursor{core::sync_cursor::Gmail{7, std::nullopt}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Unsupported);
  EXPECT_TRUE(r.error().detail().starts_with("Graph backend given a non-Graph cursor: "));
  EXPECT_TRUE(rig.transport->log.empty());
}

// A removed row carries only the message id, as Graph sends it. A message that still exists
// moved out of the folder: its conversation is read again in the folder, and goes from it
// when nothing of it is left there.
TEST(GraphDeltaSync, AMessageMovedOutLeavesTheFolder) {
  struct Case {
    const char* name;
    std::string reread;  // the folder's messages of the conversation
    std::vector<core::ThreadId> removed;
    std::size_t updated;
  };
  const Case cases[] = {
      {"the conversation's last message here", R"({"value":[]})", {{"gph/conv"}}, 0},
      {"another message of it stays",
       R"({"value":[{"id":"m2","conversationId":"conv","subject":"s","receivedDateTime":"2024-01-01T00:00:00Z"}]})",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto routes = std::make_shared<Routes>();
    routes->add(link("d0"), ok(R"({"value":[{"id":"m1","@removed":{"reason":"changed"}}],)"
                               R"("@odata.deltaLink":")" +
                               link("d1") + R"("})"));
    routes->add(kRoot + "/messages/m1?$select=id,conversationId",
                ok(R"({"id":"m1","conversationId":" conv "})"));
    routes->add(
        kRoot + "/mailFolders/INBOX/messages?$filter=conversationId%20eq%20%27conv%27&$top=50",
        ok(c.reread));
    no_message(*routes, "conv");
    rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
    auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->removed, c.removed);
    EXPECT_EQ(b->updated.size(), c.updated);
    EXPECT_TRUE(b->removed_messages.empty());
    EXPECT_EQ(graph_of(*b).delta_link, link("d1"));
  }
}

// The store's threads as a test gives them, recording what it was asked.
struct FakeStoredThreads final : StoredThreads {
  std::vector<core::ThreadId> threads;
  std::vector<core::ThreadId> owed;              // threads owed messages, whatever the folder asked
  std::vector<std::pair<core::ThreadId, core::MessageId>> rows;  // the stored messages
  mutable std::optional<ProviderError> rows_failure;             // handed over by stored_messages
  mutable std::optional<ProviderError> failure;  // handed over at the first call
  mutable std::optional<ProviderError> owed_failure;  // handed over by owed_threads
  mutable std::vector<std::vector<core::MessageId>> asked;
  mutable std::vector<FolderRole> owed_asked;
  core::ProviderOp<std::vector<core::ThreadId>> threads_of(
      std::vector<core::MessageId> message_ids) const override {
    asked.push_back(std::move(message_ids));
    if (failure) co_return fail(*std::exchange(failure, std::nullopt));
    co_return threads;
  }
  core::ProviderOp<std::vector<core::ThreadId>> owed_threads(FolderRole folder) const override {
    owed_asked.push_back(std::move(folder));
    if (failure) co_return fail(*std::exchange(failure, std::nullopt));
    if (owed_failure) co_return fail(*std::exchange(owed_failure, std::nullopt));
    co_return owed;
  }
  core::ProviderOp<std::vector<std::pair<core::ThreadId, core::MessageId>>> stored_messages(
      std::vector<core::ThreadId> thread_ids) const override {
    if (rows_failure) co_return fail(*std::exchange(rows_failure, std::nullopt));
    std::vector<std::pair<core::ThreadId, core::MessageId>> out;
    for (const auto& row : rows) {
      if (std::find(thread_ids.begin(), thread_ids.end(), row.first) != thread_ids.end())
        out.push_back(row);
    }
    co_return out;
  }
};

// A pass's headers are stored before their bodies are fetched. A thread the store holds with
// fewer of the listed messages than the pass lists counts the ones it lacks, so that a stop
// between the two leaves it owed a fetch; the folder's tally alone counts only what the pass
// listed. A store that cannot tell costs only that: the pass goes on with the tally's count.
TEST(GraphDeltaSync, AThreadStoredWithoutSomeListedMessagesCountsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<core::ThreadId, core::MessageId>> rows;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"a reply to a stored conversation",
       {{{"gph/conv"}, {"gph/m1"}}, {{"gph/conv"}, {"gph/m0"}}},
       3},
      {"only stored messages changed", {{{"gph/conv"}, {"gph/m1"}}, {{"gph/conv"}, {"gph/m2"}}}, 2},
      {"a conversation the store does not hold", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto threads = std::make_shared<FakeStoredThreads>();
    threads->rows = c.rows;
    rig.backend->set_stored_threads(threads);
    auto routes = std::make_shared<Routes>();
    routes->add(link("d0"), ok(R"({"value":[)" + message(1, "conv") + "," + message(2, "conv") +
                               R"(],"@odata.deltaLink":")" + link("d1") + R"("})"));
    rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
    auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
    ASSERT_TRUE(b) << b.error().text();
    std::vector<core::ThreadHeader> headers = b->added;
    headers.insert(headers.end(), b->updated.begin(), b->updated.end());
    ASSERT_FALSE(headers.empty());
    for (const auto& h : headers) EXPECT_EQ(h.message_count, c.count);
  }

  Rig rig;
  auto threads = std::make_shared<FakeStoredThreads>();
  threads->rows_failure = ProviderError::store("disk I/O error");
  rig.backend->set_stored_threads(threads);
  auto routes = std::make_shared<Routes>();
  routes->add(link("d0"), ok(R"({"value":[)" + message(1, "conv") + R"(],"@odata.deltaLink":")" +
                             link("d1") + R"("})"));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  testing::CapturedLog log;
  auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->added.size(), 1u);
  EXPECT_EQ(b->added[0].message_count, 1u);
  EXPECT_EQ(graph_of(*b).delta_link, link("d1"));
  const auto lines = log.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not read the stored messages of this pass's threads ("),
            std::string::npos)
      << lines[0];
}

// A message deleted for good names no conversation; the one its stored copy is threaded
// under is read again in the folder, as a moved message's is: the thread leaves the folder
// when nothing of it is left there, and stays in it otherwise. A store that cannot tell
// fails the pass, so that the cursor stays before the removal.
TEST(GraphDeltaSync, AMessageDeletedForGoodHasItsStoredThreadReadAgain) {
  struct Case {
    const char* name;
    std::vector<core::ThreadId> stored;
    std::vector<core::ThreadId> owed;  // of the folder, some maybe without any stored copy
    std::string reread;  // the folder's messages of the conversation
    std::vector<core::ThreadId> removed;
    std::size_t updated;
    bool reread_asked;
  };
  const std::string kept =
      R"({"value":[{"id":"m2","conversationId":"conv","subject":"s","receivedDateTime":"2024-01-01T00:00:00Z"}]})";
  const Case cases[] = {
      {"nothing of the conversation is left here",
       {{"gph/conv"}},
       {},
       R"({"value":[]})",
       {{"gph/conv"}},
       0,
       true},
      {"another message of it stays here", {{"gph/conv"}}, {}, kept, {}, 1, true},
      {"the store holds no copy", {}, {}, R"({"value":[]})", {}, 0, false},
      {"a thread that is not Graph's", {{"local/conv"}}, {}, R"({"value":[]})", {}, 0, false},
      // Its bodies were owed: the deleted message was never stored, and its thread is one of
      // the folder's owed threads.
      {"an owed thread with nothing left here",
       {},
       {{"gph/conv"}},
       R"({"value":[]})",
       {{"gph/conv"}},
       0,
       true},
      {"an owed thread that keeps a message here", {}, {{"gph/conv"}}, kept, {}, 1, true},
      {"a thread both stored and owed is read once",
       {{"gph/conv"}},
       {{"gph/conv"}},
       R"({"value":[]})",
       {{"gph/conv"}},
       0,
       true},
  };
  const std::string reread_url =
      kRoot + "/mailFolders/INBOX/messages?$filter=conversationId%20eq%20%27conv%27&$top=50";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto threads = std::make_shared<FakeStoredThreads>();
    threads->threads = c.stored;
    threads->owed = c.owed;
    rig.backend->set_stored_threads(threads);
    auto routes = std::make_shared<Routes>();
    routes->add(link("d0"), ok(R"({"value":[{"id":"m1","@removed":{"reason":"deleted"}}],)"
                               R"("@odata.deltaLink":")" +
                               link("d1") + R"("})"));
    routes->add(kRoot + "/messages/m1?$select=id,conversationId",
                status(404, R"({"error":{"code":"ErrorItemNotFound"}})"));
    routes->add(reread_url, ok(c.reread));
    no_message(*routes, "conv");
    rig.transport->route = [routes](const auto& r) { return (*routes)(r); };

    auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(threads->asked, (std::vector<std::vector<core::MessageId>>{{{"gph/m1"}}}));
    EXPECT_EQ(threads->owed_asked, std::vector<FolderRole>{FolderRole(FolderRole::Kind::Inbox)});
    EXPECT_EQ(b->removed_messages, (std::vector<core::MessageId>{{"gph/m1"}}));
    EXPECT_EQ(b->removed, c.removed);
    ASSERT_EQ(b->updated.size(), c.updated);
    for (const auto& h : b->updated) {
      EXPECT_EQ(h.thread_id.text, "gph/conv");
      EXPECT_EQ(h.labels, std::vector<FolderRole>{FolderRole(FolderRole::Kind::Inbox)});
    }
    const auto paths = rig.transport->paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), reread_url.substr(kRoot.size())),
              c.reread_asked ? 1 : 0);
    EXPECT_EQ(graph_of(*b).delta_link, link("d1"));
  }

  // The store fails: so does the pass, before any conversation is read and without a fresh
  // round that would pass over the removal.
  Rig rig;
  auto threads = std::make_shared<FakeStoredThreads>();
  threads->failure = ProviderError::store("disk I/O error");
  rig.backend->set_stored_threads(threads);
  auto routes = std::make_shared<Routes>();
  routes->add(link("d0"), ok(R"({"value":[{"id":"m1","@removed":{}}],"@odata.deltaLink":")" +
                             link("d1") + R"("})"));
  routes->add(kRoot + "/messages/m1?$select=id,conversationId", status(404));
  routes->add(reread_url, ok(R"({"value":[]})"));
  routes->add(fresh_url("INBOX"), ok(page(0, 1, "@odata.deltaLink", link("d2"))));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ProviderError::Kind::Store);
  EXPECT_EQ(b.error().detail(), "disk I/O error");
  for (const auto& p : rig.transport->paths()) {
    EXPECT_NE(p, fresh_url("INBOX").substr(kRoot.size()));
    EXPECT_NE(p, reread_url.substr(kRoot.size()));
  }
}

// A hard deletion reads again a bounded few of the folder's owed threads. One of them that
// cannot be read stays owed (the owed retries fetch it), and owed threads that cannot be
// listed wait for those retries: the pass goes on. Only the re-read of the thread the
// deleted message's stored copy names holds the cursor.
TEST(GraphDeltaSync, AHardDeletionRereadsAFewOwedThreadsAndOnlyAStoredOnesFailureFailsThePass) {
  struct Case {
    const char* name;
    std::vector<core::ThreadId> stored;
    bool owed_unlisted;
    bool passes;
    std::size_t owed_rereads;
  };
  const Case cases[] = {
      {"owed re-reads fail", {}, false, true, 16},
      {"the owed threads cannot be listed", {}, true, true, 0},
      // Read first (the conversations are read in key order), it ends the pass.
      {"the stored copy's thread cannot be read", {{"gph/conv"}}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto threads = std::make_shared<FakeStoredThreads>();
    threads->threads = c.stored;
    for (int i = 0; i < 40; ++i) threads->owed.push_back({"gph/o" + std::to_string(100 + i)});
    if (c.owed_unlisted) threads->owed_failure = ProviderError::store("disk I/O error");
    rig.backend->set_stored_threads(threads);
    auto routes = std::make_shared<Routes>();
    routes->add(link("d0"), ok(R"({"value":[{"id":"m1","@removed":{"reason":"deleted"}}],)"
                               R"("@odata.deltaLink":")" +
                               link("d1") + R"("})"));
    routes->add(kRoot + "/messages/m1?$select=id,conversationId", status(404));
    routes->add(fresh_url("INBOX"), ok(page(0, 1, "@odata.deltaLink", link("d2"))));
    rig.transport->route = [routes](const auto& r) -> test::RouteTransport::Answer {
      if (r.url.find("/mailFolders/INBOX/messages?$filter=") != std::string::npos)
        return status(500);
      return (*routes)(r);
    };
    testing::CapturedLog log;
    auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
    ASSERT_EQ(b.has_value(), c.passes) << (b ? "" : b.error().text());
    std::set<std::string> reread;
    for (const auto& p : rig.transport->paths()) {
      const auto at = p.find("conversationId%20eq%20%27o");
      if (at != std::string::npos) reread.insert(p.substr(at));
    }
    EXPECT_EQ(reread.size(), c.owed_rereads);
    if (!b) {
      EXPECT_TRUE(b.error().detail().starts_with("Graph HTTP 500")) << b.error().detail();
      continue;
    }
    EXPECT_TRUE(b->removed.empty());
    EXPECT_TRUE(b->updated.empty());
    EXPECT_EQ(b->removed_messages, (std::vector<core::MessageId>{{"gph/m1"}}));
    EXPECT_EQ(graph_of(*b).delta_link, link("d1"));
  }
}

// A thread keyed by the id of a message without a conversation: its conversation filter
// names nothing, and the thread leaves the folder only when that message is not in it.
TEST(GraphDeltaSync, AThreadKeyedByAMessageLeavesTheFolderOnlyWhenTheMessageDid) {
  struct Case {
    const char* name;
    rest::graph::HttpResponse message;
    std::vector<core::ThreadId> removed;
    std::size_t updated;
  };
  const Case cases[] = {
      {"still in the folder",
       ok(R"({"id":"m5","subject":"alone","parentFolderId":"AAInbox","receivedDateTime":"2024-01-01T00:00:00Z"})"),
       {},
       1},
      {"moved to another folder",
       ok(R"({"id":"m5","subject":"alone","parentFolderId":"AAArch"})"),
       {{"gph/m5"}},
       0},
      {"gone", status(404, R"({"error":{"code":"ErrorItemNotFound"}})"), {{"gph/m5"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto threads = std::make_shared<FakeStoredThreads>();
    threads->threads = {{"gph/m5"}};
    rig.backend->set_stored_threads(threads);
    auto routes = std::make_shared<Routes>();
    for (const char* name : {"drafts", "sentitems", "deleteditems", "archive", "junkemail"})
      routes->add(kRoot + "/mailFolders/" + name + "?$select=id", status(404));
    routes->add(kRoot + "/mailFolders/inbox?$select=id", ok(R"({"id":"AAInbox"})"));
    routes->add(kRoot + "/mailFolders?$top=100",
                ok(R"({"value":[{"id":"AAInbox","displayName":"Inbox"},)"
                   R"({"id":"AAArch","displayName":"Archive"}]})"));
    routes->add(link("d0"), ok(R"({"value":[{"id":"m9","@removed":{"reason":"deleted"}}],)"
                               R"("@odata.deltaLink":")" +
                               link("d1") + R"("})"));
    routes->add(kRoot + "/messages/m9?$select=id,conversationId", status(404));
    routes->add(
        kRoot + "/mailFolders/INBOX/messages?$filter=conversationId%20eq%20%27m5%27&$top=50",
        ok(R"({"value":[]})"));
    routes->add(
        kRoot + "/messages/m5?$select=" + url_encode(std::string(kDeltaSelect) + ",parentFolderId"),
        c.message);
    rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
    auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->removed, c.removed);
    ASSERT_EQ(b->updated.size(), c.updated);
    for (const auto& h : b->updated) EXPECT_EQ(h.thread_id.text, "gph/m5");
  }
}

// The states a pass listed answer for the threads in which it listed a categorised message,
// the categories as the messages' labels; a later pass's listing replaces them.
TEST(GraphDeltaSync, ThePassStatesOfCategorisedThreadsCarryTheirCategories) {
  Rig rig;
  auto routes = std::make_shared<Routes>();
  routes->add(link("d0"),
              ok(R"({"value":[{"id":"m1","conversationId":"a","isRead":true,"categories":["Work"],)"
                 R"("flag":{"flagStatus":"flagged"}},)"
                 R"({"id":"m2","conversationId":"a","isRead":false,"categories":[]},)"
                 R"({"id":"m3","conversationId":"b","isRead":true}],"@odata.deltaLink":")" +
                 link("d1") + R"("})"));
  routes->add(link("d1"), ok(R"({"value":[],"@odata.deltaLink":")" + link("d2") + R"("})"));
  rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
  ASSERT_TRUE(run(rig.backend->sync(cursor(link("d0"), "INBOX"))));
  auto states = run(rig.backend->message_states({{"gph/a"}, {"gph/b"}}));
  ASSERT_TRUE(states) << states.error().text();
  EXPECT_EQ(*states, (std::vector<core::MessageState>{
                         {{"gph/m1"}, {"gph/a"}, {FolderRole::custom("Work")}, true, true},
                         {{"gph/m2"}, {"gph/a"}, {}, false, false}}));
  ASSERT_TRUE(run(rig.backend->sync(cursor(link("d1"), "INBOX"))));
  states = run(rig.backend->message_states({{"gph/a"}, {"gph/b"}}));
  ASSERT_TRUE(states);
  EXPECT_TRUE(states->empty());
}

// A removal whose message or conversation cannot be checked fails the pass, so that the
// cursor stays before it; a 410 there is no verdict on the cursor.
TEST(GraphDeltaSync, AFailedCheckOfARemovalFailsThePass) {
  struct Case {
    const char* name;
    rest::graph::HttpResponse probe;
    rest::graph::HttpResponse reread;
    std::string error_start;
  };
  const Case cases[] = {
      {"existence check 503", status(503), ok(R"({"value":[]})"), "Graph HTTP 503"},
      {"existence check 410", status(410), ok(R"({"value":[]})"), "Graph answered 410"},
      {"conversation re-read 500", ok(R"({"id":"x","conversationId":"gone"})"), status(500),
       "Graph HTTP 500"},
      {"conversation re-read 410", ok(R"({"id":"x","conversationId":"gone"})"), status(410),
       "Graph answered 410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto routes = std::make_shared<Routes>();
    routes->add(link("d0"), ok(R"({"value":[{"id":"x","@removed":{}}],"@odata.deltaLink":")" +
                               link("d1") + R"("})"));
    routes->add(kRoot + "/messages/x?$select=id,conversationId", c.probe);
    routes->add(
        kRoot + "/mailFolders/INBOX/messages?$filter=conversationId%20eq%20%27gone%27&$top=50",
        c.reread);
    routes->add(fresh_url("INBOX"), ok(page(0, 1, "@odata.deltaLink", link("d2"))));
    rig.transport->route = [routes](const auto& r) { return (*routes)(r); };
    auto b = run(rig.backend->sync(cursor(link("d0"), "INBOX")));
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().kind(), ProviderError::Kind::CursorInvalid);
    EXPECT_TRUE(b.error().detail().starts_with(c.error_start)) << b.error().detail();
    for (const auto& p : rig.transport->paths())
      EXPECT_NE(p, fresh_url("INBOX").substr(kRoot.size()));
  }
}

// A round that keeps handing new links with empty pages is read a page cap at a time: the
// pass that stops at the cap keeps what it read and says so (take_page_capped, once), so
// that the account waits a round of its backoff before the next; a pass that reaches the
// round's end says nothing.
TEST(GraphDeltaSync, ARoundOfEndlessEmptyPagesIsReadSlowly) {
  Rig rig;
  int n = 0;
  rig.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
    return ok(R"({"value":[],"@odata.nextLink":")" + link("p" + std::to_string(++n)) + R"("})");
  };
  EXPECT_FALSE(rig.backend->take_page_capped());
  auto first = run(rig.backend->sync(cursor(link("p0"), "INBOX")));
  ASSERT_TRUE(first) << first.error().text();
  const std::size_t cap = rig.transport->log.size();
  EXPECT_GT(cap, 1u);
  EXPECT_TRUE(graph_of(*first).mid_round);
  EXPECT_TRUE(rig.backend->take_page_capped());
  EXPECT_FALSE(rig.backend->take_page_capped());
  auto again = run(rig.backend->sync(first->cursor));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(rig.transport->log.size(), 2 * cap);
  EXPECT_NE(graph_of(*again).delta_link, graph_of(*first).delta_link);
  EXPECT_TRUE(rig.backend->take_page_capped());

  rig.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
    return ok(page(0, 1, "@odata.deltaLink", link("d1")));
  };
  auto ended = run(rig.backend->sync(again->cursor));
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(graph_of(*ended).mid_round);
  EXPECT_FALSE(rig.backend->take_page_capped());
}

}  // namespace
}  // namespace orlin::graph
