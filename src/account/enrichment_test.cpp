// Body enrichment and urgent fetches against the scripted provider and a real encrypted
// store: chunks, the fetches in flight, where urgent fetches are served, what is kept for
// a retry, and the answers a failed urgent fetch gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "account/sync_cycle.h"
#include "account/thread_fetcher.h"
#include "account/sync_test_support.h"
#include "store/test_support.h"
#include "testing/captured_log.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;
using orlin::testing::FakeError;
namespace ev = core::engine_event;

void serve_all(ThreadServer& server, const std::vector<core::ThreadHeader>& headers) {
  for (const auto& h : headers) {
    server.serve(h.thread_id.text, {message("m-" + h.thread_id.text, h.thread_id.text)});
  }
}

Result<void, core::ProviderError> enrich(SyncHarness& h, std::vector<core::ThreadHeader> headers) {
  return h.run(h.rt->enrich_bodies(kAccount, "INBOX", imap_cursor("INBOX", 50), std::move(headers),
                                   h.events->sink));
}

// A thread already stored and a cursor for its mailbox, as after a first sync.
void store_thread(SyncHarness& h, const std::string& id) {
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 50),
                                  {header(id, {core::FolderRole::Kind::Inbox})}));
  auto r = h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, "INBOX", 0, 1));
  ASSERT_TRUE(r);
  h.take_events();
}

std::vector<std::string> retry_ids(const AccountRuntime& rt) {
  std::vector<std::string> out;
  for (const auto& e : rt.body_retry) out.push_back(e.mailbox + ":" + e.header.thread_id.text);
  return out;
}

// The threads are stored a chunk (a transaction and a delta) at a time while the next ones
// are fetched, 8 at once; a thread the host opens meanwhile is fetched and answered after
// the chunk in progress, before the chunks after it.
TEST(BodyEnrichment, ChunksAreStoredWhileTheNextFetchesRunAndUrgentFetchesGoBetweenThem) {
  SyncHarness h;
  store_thread(h, "u");
  constexpr std::size_t kThreads = 600;
  auto headers = inbox_headers("t", kThreads);
  serve_all(*h.server, headers);
  h.server->serve("u", {message("m-u", "u")});
  // The host opens thread "u" while the first chunk is being fetched.
  h.server->on_fetch = [&](const core::ThreadId& id) {
    if (id.text == "t005") h.rt->urgent_queue->push(UrgentFetch{7, core::ThreadId{"u"}});
  };
  const std::size_t before = h.server->fetched().size();  // the first sync fetched "u"
  ASSERT_TRUE(enrich(h, headers));

  // Eight enrichment fetches at once, and the urgent one beside them.
  EXPECT_GE(h.server->max_in_flight(), 8u);
  EXPECT_LE(h.server->max_in_flight(), 9u);
  const std::vector<std::string> fetched(h.server->fetched().begin() +
                                             static_cast<std::ptrdiff_t>(before),
                                         h.server->fetched().end());
  ASSERT_EQ(fetched.size(), kThreads + 1);

  auto events = h.take_events();
  std::vector<std::size_t> chunk_sizes;  // threads per body delta, in order
  std::set<std::string> announced;
  std::ptrdiff_t u_delta = -1, answer = -1;
  std::size_t chunks_before_u = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* d = std::get_if<ev::Delta>(&events[i])) {
      ASSERT_FALSE(d->updated.empty());
      if (d->updated.front().thread_id.text == "u") {
        if (u_delta < 0) u_delta = static_cast<std::ptrdiff_t>(i);
        continue;
      }
      if (u_delta < 0) ++chunks_before_u;
      chunk_sizes.push_back(d->updated.size());
      for (const auto& hd : d->updated) {
        EXPECT_TRUE(announced.insert(hd.thread_id.text).second) << hd.thread_id.text;
      }
    }
    if (const auto* m = std::get_if<ev::Messages>(&events[i])) {
      EXPECT_EQ(m->request_id, 7u);
      ASSERT_EQ(m->messages.size(), 1u);
      EXPECT_EQ(m->messages[0].message_id.text, "m-u");
      answer = static_cast<std::ptrdiff_t>(i);
    }
  }
  ASSERT_GE(u_delta, 0);
  ASSERT_GE(answer, 0);
  EXPECT_LT(u_delta, answer);
  // The urgent fetch waited for the first chunk only, and the chunks after it for the answer.
  EXPECT_EQ(chunks_before_u, 1u);
  ASSERT_GE(chunk_sizes.size(), 2u);
  std::ptrdiff_t second_chunk = -1;
  for (std::size_t i = 0, seen = 0; i < events.size() && second_chunk < 0; ++i) {
    const auto* d = std::get_if<ev::Delta>(&events[i]);
    if (d && d->updated.front().thread_id.text != "u" && ++seen == 2) {
      second_chunk = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_LT(answer, second_chunk);
  // Fetches ran ahead of the stored chunk by at most 64 threads.
  const auto u_at = std::find(fetched.begin(), fetched.end(), "u") - fetched.begin();
  EXPECT_LE(static_cast<std::size_t>(u_at), chunk_sizes.front() + 64);
  // Every thread is announced once, in chunks of 256 threads (the last one smaller).
  EXPECT_EQ(announced.size(), kThreads);
  for (std::size_t i = 0; i < chunk_sizes.size(); ++i) {
    EXPECT_LE(chunk_sizes[i], 256u);
    if (i + 1 < chunk_sizes.size()) EXPECT_EQ(chunk_sizes[i], 256u);
  }
  EXPECT_TRUE(h.rt->body_retry.empty());
  auto conn = h.raw();
  EXPECT_EQ(store::testing::query_int(conn, "SELECT COUNT(*) FROM message"),
            static_cast<std::int64_t>(kThreads + 1));
  EXPECT_EQ(h.rt->urgent_queue->size(), 0u);
}

// The texts of `ids` in order, and a list of texts sorted: a fetcher hands each thread out
// once, in the order its fetch ends.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}
std::vector<std::string> thread_texts(const std::vector<core::ThreadId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.text);
  return sorted(std::move(out));
}

// The ids of `n` INBOX threads the harness's server serves.
std::vector<core::ThreadId> served_threads(SyncHarness& h, std::size_t n) {
  auto headers = inbox_headers("t", n);
  serve_all(*h.server, headers);
  std::vector<core::ThreadId> ids;
  for (const auto& hd : headers) ids.push_back(hd.thread_id);
  return ids;
}

// While the caller is busy with a result (storing a chunk, say), the fetches go on, still
// no more than the limit at once: the server answers the next threads meanwhile. Every
// thread is handed out once.
TEST(ThreadFetcherTest, KeepsFetchingWhileTheCallerIsBusyWithinItsLimit) {
  SyncHarness h(SyncHarness::Store::None);
  const std::vector<core::ThreadId> ids = served_threads(h, 6);
  std::size_t fetched_while_busy = 0;
  auto got = h.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    ThreadFetcher fetcher(ex, h.server, ids, 2);
    std::vector<std::string> out;
    auto first = co_await fetcher.next();
    out.push_back(first->thread_id.text);
    // Busy: other work runs, the caller asks for nothing.
    for (int i = 0; i < 200 && h.server->fetched().size() < ids.size(); ++i) {
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    fetched_while_busy = h.server->fetched().size();
    while (auto next = co_await fetcher.next()) out.push_back(next->thread_id.text);
    co_return out;
  }());
  EXPECT_EQ(fetched_while_busy, ids.size());
  EXPECT_EQ(h.server->max_in_flight(), 2u);
  EXPECT_EQ(sorted(std::move(got)), thread_texts(ids));
}

// A caller that takes nothing leaves at most `ahead` threads fetched or being fetched; each
// result it takes lets one more start. next_ready() hands over only what has arrived.
TEST(ThreadFetcherTest, RunsAheadOfTheCallerByAtMostItsBound) {
  SyncHarness h(SyncHarness::Store::None);
  const std::vector<core::ThreadId> ids = served_threads(h, 7);
  std::vector<std::size_t> fetched_while_busy;
  auto got = h.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    ThreadFetcher fetcher(ex, h.server, ids, 2, 3);
    std::vector<std::string> out;
    EXPECT_FALSE(fetcher.next_ready());  // nothing started yet
    auto settle = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    };
    auto first = co_await fetcher.next();
    out.push_back(first->thread_id.text);
    co_await settle();
    fetched_while_busy.push_back(h.server->fetched().size());
    // What has arrived is handed over without waiting, and lets as many more start.
    while (auto ready = fetcher.next_ready()) out.push_back(ready->thread_id.text);
    co_await settle();
    fetched_while_busy.push_back(h.server->fetched().size());
    while (auto next = co_await fetcher.next()) out.push_back(next->thread_id.text);
    EXPECT_TRUE(fetcher.exhausted());
    EXPECT_FALSE(fetcher.next_ready());
    co_return out;
  }());
  // One taken, three ahead; then those three taken, three more ahead.
  EXPECT_EQ(fetched_while_busy, (std::vector<std::size_t>{4, 7}));
  EXPECT_EQ(h.server->max_in_flight(), 2u);
  EXPECT_EQ(sorted(std::move(got)), thread_texts(ids));
}

TEST(BodyEnrichment, AnEmptyListOnlyServesTheUrgentQueue) {
  SyncHarness h;
  ASSERT_TRUE(enrich(h, {}));
  EXPECT_TRUE(h.server->fetched().empty());
  EXPECT_TRUE(h.take_events().empty());
}

TEST(BodyEnrichment, FetchFailuresAreKeptForARetryAndGoneThreadsAreNot) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  auto headers = inbox_headers("t", 4);
  serve_all(*h.server, headers);
  h.server->fail("t001", K::NotFound, "no such thread");
  h.server->fail("t002", K::Network, "timeout");
  h.rt->queue_body_retry("INBOX", header("t001"));  // an older entry of a thread now gone
  h.rt->queue_body_retry("Sent", header("t001"));   // another mailbox's entry stays
  ASSERT_TRUE(enrich(h, headers));
  EXPECT_EQ(retry_ids(*h.rt), (std::vector<std::string>{"Sent:t001", "INBOX:t002"}));
  EXPECT_EQ(log.get(), std::vector<std::string>{
                           "orlin-mail-engined: thread t002: body enrichment fetch failed: " +
                           core::ProviderError::network("timeout").text()});
}

TEST(BodyEnrichment, AThreadTheServerNoLongerHasLeavesTheStoreWhenNoneOfItsMessagesIsStored) {
  // Headers stored before their messages: "missing" is not found, "empty" answers no
  // message (how Graph answers for a conversation with nothing left), "kept" is not found
  // but has a message stored (the passes settle it), "lives" comes with its message.
  struct Case {
    const char* name;
    core::SyncCursor cursor;
    std::vector<std::string> stored;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"graph",
       core::sync_cursor::Graph{"https://graph.example/delta", "INBOX", false},
       {"kept", "lives"},
       {"empty", "missing"}},
      // Elsewhere an empty answer is a thread that has no message to show, not a gone one.
      {"gmail",
       core::sync_cursor::Gmail{100, std::nullopt},
       {"empty", "kept", "lives"},
       {"missing"}},
      // IMAP does not find a thread its own index does not hold; the server may still.
      {"imap", imap_cursor("INBOX", 50), {"empty", "kept", "lives", "missing"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    const core::FolderRole inbox(core::FolderRole::Kind::Inbox);
    std::vector<core::ThreadHeader> headers = {header("empty", {inbox}), header("missing", {inbox}),
                                               header("kept", {inbox}), header("lives", {inbox})};
    ASSERT_TRUE(h.run(h.writer->persist_batch(
        inbox, {kAccount}, "INBOX", batch_of(c.cursor, headers), {message("k1", "kept")})));
    h.take_events();
    h.server->fail("missing", K::NotFound, "no such thread");
    h.server->fail("kept", K::NotFound, "no such thread");
    h.server->serve("lives", {message("l1", "lives")});
    ASSERT_TRUE(h.run(h.rt->enrich_bodies(kAccount, "INBOX", c.cursor, headers, h.events->sink)));
    EXPECT_EQ(h.stored_threads(), c.stored);
    std::vector<std::string> removed;
    for (const auto& d : deltas(h.take_events())) {
      for (const auto& r : d.removed) removed.push_back(r.text);
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    EXPECT_TRUE(h.rt->body_retry.empty());
  }
}

TEST(BodyEnrichment, AThreadReadAcrossFoldersKeepsWhatItsFoldersPassesWillFollow) {
  // Graph reads a conversation across every folder and names each message's. The inbox's
  // pass fetches "t": a message in Archive (synced), one in Paged (synced, read page by page:
  // its pass has begun though its cursor holds no link), one in Projects (synced, but its
  // first pass has not begun: nothing would ever report its deletion), one in a folder made
  // since the last discovery (no scope yet), and one in a hidden folder no sync follows. "u"
  // has a message whose folder Graph did not name. "w" is all in the inbox. All three were
  // listed by Sent before, where none of their messages is now; "u" and "w" have a stored
  // message the server no longer has.
  using R = core::FolderRole;
  const R inbox(R::Kind::Inbox), archive(R::Kind::Archive), sent(R::Kind::Sent);
  const R projects = R::custom("AAMkProj"), paged = R::custom("AAMkPaged");
  const R made = R::custom("AAMkMade");
  SyncHarness h;
  h.rt->scope_mailboxes = {"INBOX", "AAMkArchive", "AAMkPaged", "AAMkProj", "AAMkSent"};
  h.rt->scope_roles = {{"INBOX", inbox},
                       {"AAMkArchive", archive},
                       {"AAMkPaged", paged},
                       {"AAMkProj", projects},
                       {"AAMkSent", sent}};
  auto graph = [](std::string folder, std::string link) -> core::SyncCursor {
    return core::sync_cursor::Graph{std::move(link), std::move(folder), false};
  };
  h.rt->cursors.set(cursor_key(kAccount, "AAMkArchive"),
                    graph("AAMkArchive", "https://graph.example/archive-delta"));
  h.rt->cursors.set(cursor_key(kAccount, "AAMkSent"),
                    graph("AAMkSent", "https://graph.example/sent-delta"));
  h.rt->cursors.set(cursor_key(kAccount, "AAMkPaged"), graph("AAMkPaged", ""));
  ASSERT_TRUE(h.run(h.writer->persist_batch(
      sent, {kAccount}, "AAMkSent",
      batch_of(graph("AAMkSent", "https://graph.example/sent-delta"),
               {header("gph/t", {sent}), header("gph/u", {sent}), header("gph/w", {sent})}),
      {message("gph/u-old", "gph/u"), message("gph/w-old", "gph/w")})));
  h.take_events();

  auto in = [](core::Message m, std::optional<R> folder) {
    m.folder = std::move(folder);
    return m;
  };
  core::Message hidden = message("gph/t-hidden", "gph/t");
  hidden.folder_unfollowed = true;
  h.server->serve(
      "gph/t",
      {in(message("gph/t-inbox", "gph/t"), inbox), in(message("gph/t-archive", "gph/t"), archive),
       in(message("gph/t-paged", "gph/t"), paged), in(message("gph/t-projects", "gph/t"), projects),
       in(message("gph/t-made", "gph/t"), made), hidden});
  h.server->serve("gph/u", {in(message("gph/u-inbox", "gph/u"), inbox),
                            in(message("gph/u-unnamed", "gph/u"), {})});
  h.server->serve("gph/w", {in(message("gph/w-inbox", "gph/w"), inbox)});
  const core::SyncCursor cursor = graph("INBOX", "https://graph.example/inbox-delta");
  ASSERT_TRUE(h.run(h.rt->enrich_bodies(
      kAccount, "INBOX", cursor,
      {header("gph/t", {inbox}), header("gph/u", {inbox}), header("gph/w", {inbox})},
      h.events->sink)));

  auto conn = h.raw();
  // "t" counts its Projects and new folder's messages, owed until a read can bring them, and
  // leaves out the hidden one; "u" and "w" hold exactly what the server has.
  EXPECT_EQ(
      store::testing::query_column(conn,
                                   "SELECT thread_id || ' ' || message_id FROM message ORDER BY 1"),
      (std::vector<std::string>{"gph/t gph/t-archive", "gph/t gph/t-inbox", "gph/t gph/t-paged",
                                "gph/u gph/u-inbox", "gph/u gph/u-unnamed", "gph/w gph/w-inbox"}));
  // "t" and "w" are in the folders of their messages; of "u" Graph did not say where one
  // is, so the inbox's view only adds to what was stored.
  EXPECT_EQ(store::testing::query_column(
                conn,
                "SELECT thread_id || ' ' || message_count || ' ' || labels_json FROM thread "
                "ORDER BY 1"),
            (std::vector<std::string>{R"(gph/t 5 ["inbox","archive",{"custom":"AAMkPaged"}])",
                                      R"(gph/u 2 ["sent","inbox"])", R"(gph/w 1 ["inbox"])"}));
  // What the host hears is what the store holds.
  std::vector<std::string> announced;
  for (const auto& d : deltas(h.take_events())) {
    for (const auto& hd : d.updated) {
      std::string labels;
      for (const auto& l : hd.labels) labels += " " + l.text();
      announced.push_back(hd.thread_id.text + labels);
    }
  }
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::string>{R"(gph/t Inbox Archive Custom("AAMkPaged"))",
                                                 "gph/u Sent Inbox", "gph/w Inbox"}));
  // The new folder asks for a discovery, so that its first pass comes soon.
  EXPECT_TRUE(h.rt->rediscovery_requested);

  // Once Projects' pass has begun and the new folder is synced, the next read brings "t"
  // whole, the hidden message still left out.
  h.rt->cursors.set(cursor_key(kAccount, "AAMkProj"),
                    graph("AAMkProj", "https://graph.example/projects-delta"));
  h.rt->scope_mailboxes.push_back("AAMkMade");
  h.rt->scope_roles.emplace("AAMkMade", made);
  h.rt->cursors.set(cursor_key(kAccount, "AAMkMade"),
                    graph("AAMkMade", "https://graph.example/made-delta"));
  ASSERT_TRUE(h.run(
      h.rt->enrich_bodies(kAccount, "INBOX", cursor, {header("gph/t", {inbox})}, h.events->sink)));
  EXPECT_EQ(
      store::testing::query_column(
          conn,
          "SELECT group_concat(message_id, ' ') || ' ' || (SELECT message_count || ' ' || "
          "labels_json FROM thread WHERE thread_id = 'gph/t') FROM (SELECT message_id FROM "
          "message WHERE thread_id = 'gph/t' ORDER BY 1)"),
      (std::vector<std::string>{
          R"(gph/t-archive gph/t-inbox gph/t-made gph/t-paged gph/t-projects 5 )"
          R"(["inbox","archive",{"custom":"AAMkPaged"},{"custom":"AAMkProj"},{"custom":"AAMkMade"}])"}));
}

// A thread left owed for a folder's first pass is fetched again once that pass has begun,
// or once the folder is no scope after a discovery: the stored backlogs, read to their end
// before the thread was left owed, are read again then, not after the backlog's recheck.
TEST(BodyEnrichment, AFolderAwaitedForItsFirstPassHasItsThreadsFetchedOnceItBegan) {
  using R = core::FolderRole;
  const R inbox(R::Kind::Inbox), projects = R::custom("AAMkProj"), made = R::custom("AAMkMade");
  SyncHarness h;
  h.rt->scope_mailboxes = {"INBOX", "AAMkProj"};
  h.rt->scope_roles = {{"INBOX", inbox}, {"AAMkProj", projects}};
  const auto t0 = h.rt->clock->now();
  h.rt->last_discovery = t0;
  h.rt->await_first_passes({{projects, {header("gph/p", {inbox})}},
                            {made, {header("gph/m", {inbox}), header("gph/p", {inbox})}}});
  EXPECT_TRUE(h.rt->rediscovery_requested);  // "made" is no scope yet
  auto exhaust = [&] {
    h.rt->body_retry_exhausted = {"INBOX", "AAMkProj"};
    h.rt->body_retry_idle_cycles = {{"INBOX", 7}};
  };
  auto awaited = [&] {
    std::vector<std::string> out;
    for (const auto& a : h.rt->first_pass_awaited) out.push_back(a.folder.text());
    return out;
  };

  // Nothing has begun, no discovery since: the threads and the backlogs wait.
  exhaust();
  h.rt->recheck_owed_after_first_passes(kAccount);
  EXPECT_EQ(h.rt->body_retry_exhausted.size(), 2u);
  EXPECT_TRUE(retry_ids(*h.rt).empty());
  EXPECT_EQ(awaited(),
            (std::vector<std::string>{R"(Custom("AAMkProj"))", R"(Custom("AAMkMade"))"}));

  // Projects' first pass stored its cursor: its thread is fetched and the backlogs read again.
  h.rt->cursors.set(cursor_key(kAccount, "AAMkProj"),
                    core::sync_cursor::Graph{"", std::string("AAMkProj"), false});
  h.rt->recheck_owed_after_first_passes(kAccount);
  EXPECT_TRUE(h.rt->body_retry_exhausted.empty());
  EXPECT_TRUE(h.rt->body_retry_idle_cycles.empty());
  EXPECT_EQ(retry_ids(*h.rt), std::vector<std::string>{"INBOX:gph/p"});
  EXPECT_EQ(awaited(), std::vector<std::string>{R"(Custom("AAMkMade"))"});

  // A discovery since did not find the new folder (it went again): the same.
  exhaust();
  h.rt->last_discovery = t0 + std::chrono::seconds{600};
  h.rt->recheck_owed_after_first_passes(kAccount);
  EXPECT_TRUE(h.rt->body_retry_exhausted.empty());
  EXPECT_EQ(retry_ids(*h.rt), (std::vector<std::string>{"INBOX:gph/p", "INBOX:gph/m"}));
  EXPECT_TRUE(awaited().empty());
}

TEST(BodyEnrichment, AChunkThatCannotBeStoredStopsAndKeepsEveryUnstoredThread) {
  SyncHarness h;
  auto headers = inbox_headers("t", 700);
  serve_all(*h.server, headers);
  auto conn = h.raw();
  store::testing::exec(conn,
                       "CREATE TRIGGER refuse BEFORE INSERT ON thread WHEN NEW.thread_id = 't400' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = enrich(h, headers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Store);
  // The chunks before the refused one stayed stored (at least one whole chunk, in order);
  // everything after them waits for a retry.
  const std::vector<std::string> stored = h.stored_threads();
  ASSERT_GE(stored.size(), 256u);
  ASSERT_LE(stored.size(), 400u);
  std::vector<std::string> stored_expected;
  for (std::size_t i = 0; i < stored.size(); ++i) stored_expected.push_back(tid("t", i));
  EXPECT_EQ(stored, stored_expected);
  std::vector<std::string> expected;
  for (std::size_t i = stored.size(); i < 700; ++i) expected.push_back("INBOX:" + tid("t", i));
  auto got = retry_ids(*h.rt);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // The fetches stopped with the failed chunk: no more than its threads (at most 256) and
  // the 64 fetched ahead of it were fetched after the stored ones.
  EXPECT_LE(h.server->fetched().size(), stored.size() + 256u + 64u);
}

// A message an earlier build stored with GMime's reading of a subject written as several
// base64 encoded-words ("Jürgen "), fetched again with its thread whole and its subject read
// whole: it keeps its identifier, its one row and the host's embedding row keyed to it.
TEST(BodyEnrichment, AMessageStoredWithTheEarlierSubjectReadingKeepsItsIdentifier) {
  const std::string cut = "J\xc3\xbcrgen ";
  const std::string whole = "J\xc3\xbcrgen M\xc3\xbcller";
  for (const std::string prefix : {"", "gml/"}) {
    SCOPED_TRACE(prefix);
    SyncHarness h;
    const std::string t = prefix + "t";
    const std::string id = prefix + "m";
    core::Message earlier = message(id, t);
    earlier.subject = cut;
    h.server->serve(t, {earlier});
    ASSERT_TRUE(enrich(h, {header(t, {core::FolderRole::Kind::Inbox})}));
    auto conn = h.raw();
    store::testing::exec(conn, "INSERT INTO message_embedding VALUES ('" + id + "', '" + t +
                                   "', 'acct', 'v', x'00', 1)");

    core::Message now = earlier;
    now.subject = whole;
    now.earlier_subject = cut;
    h.server->serve(t, {now});
    h.restart();
    ASSERT_TRUE(enrich(h, {header(t, {core::FolderRole::Kind::Inbox})}));
    EXPECT_EQ(
        store::testing::query_column(conn, "SELECT message_id || ' ' || subject FROM message"),
        std::vector<std::string>{id + " " + whole});
    EXPECT_EQ(store::testing::query_column(conn, "SELECT message_id FROM message_embedding"),
              std::vector<std::string>{id});
  }
}

TEST(BodyRetryBacklog, TakesTheNewest32OfAMailboxAndKeepsTheRestInOrder) {
  SyncHarness h(SyncHarness::Store::None);
  for (int i = 0; i < 40; ++i) {
    // Two groups of equal times: queue order decides within them.
    h.rt->queue_body_retry("INBOX", header("t" + std::to_string(i), {}, i < 20 ? 100 : 200));
  }
  h.rt->queue_body_retry("INBOX", header("t3", {}, 999));  // already queued: no second entry
  h.rt->queue_body_retry("Sent", header("s", {}, 999));
  auto taken = h.rt->take_body_retry("INBOX");
  std::vector<std::string> expected;
  for (int i = 20; i < 40; ++i) expected.push_back("t" + std::to_string(i));
  for (int i = 0; i < 12; ++i) expected.push_back("t" + std::to_string(i));
  EXPECT_EQ(ids(taken), expected);
  std::vector<std::string> left;
  for (int i = 12; i < 20; ++i) left.push_back("INBOX:t" + std::to_string(i));
  left.push_back("Sent:s");
  EXPECT_EQ(retry_ids(*h.rt), left);
}

TEST(UrgentFetch, FailedFetchesAreAnsweredWithWhyAndNothingElse) {
  struct Case {
    std::string name;
    bool with_store;
    bool stored;  // the thread is in the store
    bool cursor;  // its mailbox has a cursor
    std::optional<FakeError> provider_error;
    std::string error;  // after the provider error's own text, when there is one
    std::size_t fetches;
  };
  const std::vector<Case> cases = {
      {"no store", false, false, false, std::nullopt,
       "error: local store error: this account has no local store to write the thread into", 0},
      {"unknown thread", true, false, false, std::nullopt,
       "not_found: not found: thread u is not in this account's mailbox on this device", 0},
      {"no cursor yet", true, true, false, std::nullopt,
       "error: local store error: the INBOX folder has not finished its first sync on this "
       "device",
       0},
      {"no messages", true, true, true, std::nullopt,
       "not_found: not found: the server returned no messages for thread u", 1},
      {"offline", true, true, true, FakeError{K::Network, "unreachable"}, "offline: ", 1},
      {"offline before sending", true, true, true, FakeError{K::PreTransport, "no route"},
       "offline: ", 1},
      {"signed out", true, true, true, FakeError{K::Auth, "expired"}, "auth_required: ", 1},
      {"refused", true, true, true, FakeError{K::Remote, "busy"}, "error: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h(c.with_store ? SyncHarness::Store::Real : SyncHarness::Store::None);
    if (c.stored) {
      store_thread(h, "u");
      if (!c.cursor) {
        // The thread is stored but its mailbox never kept a cursor.
        h.rt->cursors.reset(cursor_key(kAccount, "INBOX"));
        auto conn = h.raw();
        store::testing::exec(conn, "DELETE FROM engine_sync_cursor");
      }
    }
    std::string error = c.error;
    if (c.provider_error) {
      h.server->fail("u", c.provider_error->kind, c.provider_error->detail);
      error += c.provider_error->make().text();
    }
    const std::size_t before = h.server->fetched().size();
    h.rt->urgent_queue->push(UrgentFetch{9, core::ThreadId{"u"}});
    h.run(h.rt->service_urgent_fetches(h.events->sink));
    auto events = h.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], core::EngineEvent(ev::TaskResult{9, false, error}));
    EXPECT_EQ(h.server->fetched().size() - before, c.fetches);
    EXPECT_EQ(h.rt->urgent_queue->size(), 0u);
  }
}

TEST(UrgentFetch, ASuccessfulFetchClearsTheThreadsRetriesEverywhere) {
  SyncHarness h;
  store_thread(h, "u");
  h.server->serve("u", {message("m-u", "u")});
  h.rt->queue_body_retry("INBOX", header("u"));
  h.rt->queue_body_retry("Sent", header("u"));
  h.rt->queue_body_retry("Sent", header("v"));
  const std::size_t before = h.server->fetched().size();
  h.rt->urgent_queue->push(UrgentFetch{1, core::ThreadId{"u"}});
  h.rt->urgent_queue->push(UrgentFetch{2, core::ThreadId{"u"}});
  h.run(h.rt->service_urgent_fetches(h.events->sink));
  std::vector<std::string> tags;
  for (const auto& e : h.take_events()) {
    if (tag_of(e) != "contacts_changed") tags.push_back(tag_of(e));
  }
  // Each request gets its own fetch and answer, the thread's delta first.
  EXPECT_EQ(tags, (std::vector<std::string>{"delta", "messages", "delta", "messages"}));
  EXPECT_EQ(retry_ids(*h.rt), std::vector<std::string>{"Sent:v"});
  EXPECT_EQ(h.server->fetched().size() - before, 2u);
}

TEST(UrgentFetch, TheHomeMailboxOfAThread) {
  SyncHarness h(SyncHarness::Store::None);
  using R = core::FolderRole;
  struct Case {
    std::vector<std::string> mailboxes;
    std::vector<R> labels;
    std::string home;
  };
  const std::vector<Case> cases = {
      {{"Sent", "INBOX"}, {R::Kind::Sent}, "Sent"},
      {{"Sent", "INBOX"}, {R::Kind::Inbox}, "INBOX"},
      {{"Sent", "INBOX"}, {R::custom("Work")}, "INBOX"},
      {{"Sent", "Work"}, {R::custom("Work")}, "Work"},
      {{"Sent", "Archive"}, {R::Kind::Trash}, "Sent"},
      {{}, {R::Kind::Sent}, "INBOX"},
  };
  for (const auto& c : cases) {
    h.rt->scope_mailboxes = c.mailboxes;
    h.rt->scope_roles = default_scope_roles(c.mailboxes);
    EXPECT_EQ(h.rt->home_mailbox_for(header("x", c.labels)), c.home);
  }
}

TEST(UrgentFetch, NewCustomLabelsAskForOneRediscoveryEach) {
  SyncHarness h(SyncHarness::Store::None);
  auto labelled = batch_of(imap_cursor("INBOX", 2), {header("x", {core::FolderRole::custom("New")})});
  h.rt->note_batch_labels(labelled);
  EXPECT_FALSE(h.rt->rediscovery_requested);  // no discovery has succeeded yet
  h.rt->last_discovery = h.clock.now();
  h.rt->seen_labels = {"Known"};
  h.rt->note_batch_labels(labelled);
  EXPECT_TRUE(h.rt->rediscovery_requested);
  h.rt->rediscovery_requested = false;
  h.rt->note_batch_labels(labelled);
  EXPECT_FALSE(h.rt->rediscovery_requested);
  h.rt->note_batch_labels(
      batch_of(imap_cursor("INBOX", 2), {header("y", {core::FolderRole::custom("Known")})}));
  EXPECT_FALSE(h.rt->rediscovery_requested);
}

}  // namespace
}  // namespace orlin::account::sync_testing
