// Sync against a fake Gmail mailbox: the full pass, history deltas, backfill to the end,
// expired history, and the refusals of a broken listing.

#include <gtest/gtest.h>

#include <set>

#include "gmail/backend_test_support.h"

namespace orlin::gmail {
namespace {

using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::Rig;
using test::run;
using K = ProviderError::Kind;

struct SyncRig : Rig {
  testing::FakeGmail gmail;
  SyncRig() { transport->route = test::to_mailbox(gmail); }
  void seed(int threads) {
    for (int i = 0; i < threads; ++i) {
      gmail.add_message("t" + std::to_string(i), "subject " + std::to_string(i),
                        "Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@x>",
                        {"INBOX", "UNREAD"});
    }
  }
};

std::set<std::string> ids(const std::vector<core::ThreadHeader>& headers) {
  std::set<std::string> out;
  for (const auto& h : headers) out.insert(h.thread_id.text);
  return out;
}

core::sync_cursor::Gmail gmail_cursor(const core::SyncBatch& b) {
  return std::get<core::sync_cursor::Gmail>(b.cursor);
}

TEST(GmailSync, FullPassThenBackfillUntilTheListingEnds) {
  SyncRig rig;
  rig.seed(250);
  rig.backend->set_thread_chunk(120);
  auto first = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->added.size(), 120u);
  EXPECT_EQ(gmail_cursor(*first).history_id, rig.gmail.history_id());
  ASSERT_TRUE(gmail_cursor(*first).backfill_page_token);
  // The newest threads first; pages of at most 100 and what is left of the chunk.
  EXPECT_EQ(first->added.front().thread_id.text, "gml/t249");
  auto paths = rig.transport->paths();
  EXPECT_EQ(paths[0], "/profile");
  EXPECT_EQ(paths[1], "/threads?maxResults=100");
  EXPECT_EQ(paths[2], "/threads/t249?format=metadata&metadataHeaders=From&metadataHeaders=Subject");
  EXPECT_EQ(paths[102], "/threads?maxResults=20&pageToken=p100");

  std::set<std::string> seen = ids(first->added);
  core::SyncCursor cursor = first->cursor;
  int passes = 0;
  while (core::is_mid_way(cursor) && passes < 10) {
    auto next = run(rig.backend->sync(cursor));
    ASSERT_TRUE(next) << next.error().text();
    for (const auto& h : next->added)
      EXPECT_TRUE(seen.insert(h.thread_id.text).second) << h.thread_id.text;
    cursor = next->cursor;
    ++passes;
  }
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(seen.size(), 250u);
}

TEST(GmailSync, HistoryDeltaReportsAddedRelabelledAndDeletedThreads) {
  SyncRig rig;
  rig.seed(5);
  auto extra = rig.gmail.add_message("t1", "reply", "B <b@x>", {"INBOX"});
  auto first = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_FALSE(gmail_cursor(*first).backfill_page_token);

  auto t0 = rig.gmail.messages_of("t0");
  rig.gmail.delete_message(t0[0]);  // thread t0 gone entirely
  rig.gmail.delete_message(extra);  // t1 keeps one message
  rig.gmail.relabel(rig.gmail.messages_of("t2")[0], {"STARRED"}, {"UNREAD"});
  rig.gmail.add_message("t9", "new", "N <n@x>", {"INBOX"});  // new thread
  auto t3 = rig.gmail.messages_of("t3");
  rig.gmail.add_message("t3", "more", "M <m@x>", {"INBOX"});
  rig.gmail.delete_message(t3[0]);  // added and deleted in one window
  rig.gmail.history_page_size = 2;  // several history pages

  rig.transport->log.clear();
  auto delta = run(rig.backend->sync(first->cursor));
  ASSERT_TRUE(delta) << delta.error().text();
  EXPECT_EQ(ids(delta->added), (std::set<std::string>{"gml/t1", "gml/t2", "gml/t3", "gml/t9"}));
  EXPECT_TRUE(delta->updated.empty());
  EXPECT_EQ(delta->removed, std::vector<core::ThreadId>{core::ThreadId{"gml/t0"}});
  std::vector<std::string> removed_messages;
  for (const auto& m : delta->removed_messages) removed_messages.push_back(m.text);
  std::vector<std::string> want = {"gml/" + t0[0], "gml/" + extra, "gml/" + t3[0]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed_messages, want);
  EXPECT_EQ(gmail_cursor(*delta).history_id, rig.gmail.history_id());
  for (const auto& h : delta->added) {
    if (h.thread_id.text == "gml/t2") {
      EXPECT_TRUE(h.starred);
      EXPECT_EQ(h.unread_count, 0u);
    }
  }

  // Nothing changed since: an empty batch that keeps the position.
  auto quiet = run(rig.backend->sync(delta->cursor));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->added.empty());
  EXPECT_TRUE(quiet->removed.empty());
  EXPECT_EQ(quiet->cursor, delta->cursor);
}

TEST(GmailSync, ABackfillChunkDoesNotRepeatAThreadTheDeltaHydrated) {
  SyncRig rig;
  rig.seed(30);
  rig.backend->set_thread_chunk(10);
  auto first = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_EQ(gmail_cursor(*first).backfill_page_token, "p10");
  rig.gmail.relabel(rig.gmail.messages_of("t15")[0], {"STARRED"}, {});
  auto next = run(rig.backend->sync(first->cursor));
  ASSERT_TRUE(next) << next.error().text();
  std::vector<std::string> got;
  for (const auto& h : next->added) got.push_back(h.thread_id.text);
  EXPECT_EQ(got, (std::vector<std::string>{"gml/t15", "gml/t19", "gml/t18", "gml/t17", "gml/t16",
                                           "gml/t14", "gml/t13", "gml/t12", "gml/t11", "gml/t10"}));
  EXPECT_EQ(gmail_cursor(*next).backfill_page_token, "p20");
}

TEST(GmailSync, ExpiredHistoryAsksTheAccountForAFullResync) {
  SyncRig rig;
  rig.seed(3);
  auto first = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(first);
  rig.gmail.delete_message(rig.gmail.messages_of("t1")[0]);
  rig.gmail.expire_history();
  auto expired = run(rig.backend->sync(first->cursor));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), K::CursorInvalid);
  // The full pass the account then runs lists only what is left.
  auto full = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(full);
  EXPECT_EQ(ids(full->added), (std::set<std::string>{"gml/t0", "gml/t2"}));
}

TEST(GmailSync, ListingRefusalsAndTheBackfillStall) {
  SyncRig rig;
  rig.seed(30);
  rig.backend->set_thread_chunk(10);
  auto first = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(first);
  const auto token = *gmail_cursor(*first).backfill_page_token;

  // A page that hands back the token it was given.
  auto repeat = [&] {
    rig.gmail.fail_next(
        "/threads?maxResults=10&pageToken=" + token,
        {200, R"({"threads":[],"nextPageToken":")" + token + R"("})", std::nullopt});
  };
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    repeat();
    auto stuck = run(rig.backend->sync(first->cursor));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().detail(),
              "Gmail threads.list returned a non-advancing pageToken after 1 page(s)");
    EXPECT_EQ(rig.backend->backfill_stall(), std::make_pair(token, attempt));
  }
  // The fourth attempt lists from the newest threads again, and succeeds.
  rig.transport->log.clear();
  auto restarted = run(rig.backend->sync(first->cursor));
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(rig.backend->backfill_stall(), std::nullopt);
  bool from_newest = false;
  for (const auto& p : rig.transport->paths())
    from_newest = from_newest || p == "/threads?maxResults=10";
  EXPECT_TRUE(from_newest);

  // A thread that disappears between the listing and its fetch is skipped.
  rig.backend->set_thread_chunk(1);
  rig.gmail.fail_next("/threads/t29", {404, "{}", std::nullopt});
  rig.gmail.fail_next("/threads?maxResults=1", {200, R"({"nextPageToken":"p0"})", std::nullopt});
  rig.transport->log.clear();
  auto sparse = run(rig.backend->sync(std::nullopt));
  ASSERT_TRUE(sparse) << sparse.error().text();
  // A page without threads leads to the next page; its only thread is gone and skipped,
  // and it still counts toward the chunk.
  const auto paths = rig.transport->paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[2], "/threads?maxResults=1&pageToken=p0");
  EXPECT_TRUE(paths[3].starts_with("/threads/t29?"));
  EXPECT_TRUE(sparse->added.empty());
  EXPECT_EQ(gmail_cursor(*sparse).backfill_page_token, "p1");

  auto other = run(rig.backend->sync(core::sync_cursor::Imap{"INBOX", 1, 2, {}, {}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), K::Unsupported);
  EXPECT_TRUE(other.error().detail().starts_with("Gmail backend given a non-Gmail cursor: "));
}

// Listings that page for ever: the same token again, or a new token on every page. Each is
// refused after a bounded number of requests. A history of ever-new tokens is passed on as
// one to read in full, and said to have stopped at the page cap (once), so that the account
// paces those full passes like failed ones.
TEST(GmailSync, PageTokensThatNeverEndAreRefused) {
  struct Case {
    const char* name;
    std::string prefix;  // the listing the fake answers endlessly
    bool fresh_tokens;
    std::function<Result<void, ProviderError>(SyncRig&, const core::SyncCursor&)> operation;
    K kind;
    std::string detail;
    std::size_t most_pages;
    bool page_capped = false;
  };
  const auto delta = [](SyncRig& rig,
                        const core::SyncCursor& cursor) -> Result<void, ProviderError> {
    auto batch = run(rig.backend->sync(cursor));
    if (!batch) return fail(std::move(batch).error());
    return {};
  };
  const auto empty_trash = [](SyncRig& rig, const core::SyncCursor&) {
    return run(rig.backend->execute_task(core::mail_task::EmptyTrash{}));
  };
  std::vector<Case> cases = {
      {"history, token repeated", "/history", false, delta, K::Remote,
       "Gmail history.list returned a non-advancing pageToken after 2 page(s)", 2},
      {"history, token new every time", "/history", true, delta, K::CursorInvalid, "", 200,
       true},
      {"trash, token repeated", "/messages?labelIds=TRASH", false, empty_trash, K::Remote,
       "Gmail messages.list returned a non-advancing pageToken after 2 page(s)", 2},
      {"trash, token new every time", "/messages?labelIds=TRASH", true, empty_trash, K::Remote,
       "Gmail messages.list of the trash did not end after 2000 pages", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig rig;
    rig.seed(2);
    auto first = run(rig.backend->sync(std::nullopt));
    ASSERT_TRUE(first);
    std::size_t pages = 0;
    rig.gmail.script(c.prefix, [&](std::string_view, std::string_view) {
      ++pages;
      const std::string token = c.fresh_tokens ? "n" + std::to_string(pages) : "same";
      return std::optional<testing::FakeGmail::Reply>(
          {200,
           R"({"history":[],"messages":[{"id":"m1"}],"historyId":"1","nextPageToken":")" + token +
               R"("})",
           std::nullopt});
    });
    auto r = c.operation(rig, first->cursor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.detail.empty()) EXPECT_EQ(r.error().detail(), c.detail);
    EXPECT_EQ(pages, c.most_pages);
    EXPECT_EQ(rig.backend->take_page_capped(), c.page_capped);
    EXPECT_FALSE(rig.backend->take_page_capped());
    EXPECT_EQ(rig.gmail.count("POST", "/messages/batchDelete"), 0u);
  }
}

}  // namespace
}  // namespace orlin::gmail
