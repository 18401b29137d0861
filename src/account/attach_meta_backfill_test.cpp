// The attachment-details backfill against the scripted provider and a real encrypted store.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "account/sync_test_support.h"
#include "testing/captured_log.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;

// Runs one pass to its end with a fixed mailbox and cursor, so the tests differ only in what is
// queued and what the server answers.
Result<void, core::ProviderError> pass(SyncHarness& h) {
  return h.run(h.rt->attach_meta_backfill_pass("INBOX", imap_cursor("INBOX", 9), h.events->sink));
}

// A header that claims attachments. Paired with a message that lists none, it makes the gap the
// backfill works on.
core::ThreadHeader flagged(const std::string& id) {
  auto h = header(id, {core::FolderRole::Kind::Inbox});
  h.has_attachment = true;
  return h;
}

// A message listing one attachment, which is enough to close the gap of a flagged thread.
core::Message with_attachment(const std::string& id, const std::string& thread) {
  auto m = message(id, thread);
  m.attachments = {core::AttachmentRef{"a1", "report.pdf", "application/pdf", 10, std::nullopt}};
  return m;
}

// Three threads stored as flagged with attachments, their messages (with bodies) listing
// none: the store's backlog of incomplete attachment details.
void store_flagged(SyncHarness& h) {
  // The ids f0 to f2 matter: a test below counts the fetches of these threads by their first
  // letter.
  std::vector<core::ThreadHeader> headers;
  std::vector<core::Message> messages;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "f" + std::to_string(i);
    headers.push_back(flagged(id));
    messages.push_back(message("m" + id, id));
  }
  auto written = h.run(h.writer->persist_batch(core::FolderRole::Kind::Inbox, {kAccount}, "INBOX",
                                               batch_of(imap_cursor("INBOX", 3), headers),
                                               messages));
  // A fatal assertion in a helper returns from the helper only, so the calling test would run on
  // after a failure here.
  ASSERT_TRUE(written) << written.error().display();
}

// Forty threads are more than one pass takes, so the test sees the limit of the pass, the limit on
// parallel fetches and the chunk size at once.
TEST(AttachMetaBackfill, APassTakes32ThreadsAndWritesThemInChunksOf8) {
  SyncHarness h;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "t" + std::to_string(i);
    h.rt->queue_attach_meta_retry(flagged(id));
    h.server->serve(id, {with_attachment("m" + id, id)});
  }
  ASSERT_TRUE(pass(h));
  EXPECT_EQ(h.server->fetched().size(), 32u);
  // An upper bound rather than an exact count, since how many fetches overlap depends on
  // scheduling.
  EXPECT_LE(h.server->max_in_flight(), 8u);
  ASSERT_EQ(h.rt->attach_meta_retry.size(), 8u);
  // The pass took t0 to t31 from the front, so the oldest entry left is t32.
  EXPECT_EQ(h.rt->attach_meta_retry.front().thread_id.text, "t32");
  std::vector<std::size_t> chunk_sizes;
  // Each chunk sends one delta that lists its threads as updated, so the deltas give the chunk
  // sizes: 32 threads in four chunks of eight.
  for (const auto& d : deltas(h.take_events())) chunk_sizes.push_back(d.updated.size());
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{8, 8, 8, 8}));
  // None of these threads was stored beforehand; the pass itself wrote their headers.
  EXPECT_EQ(h.stored_threads().size(), 32u);
}

// Both ways of failing follow the same count but end in different lines. After that, a complete
// answer must lift the mark.
TEST(AttachMetaBackfill, AThreadIsGivenUpAtTheFifthFailedAttemptWithOneLine) {
  struct Case {
    std::string name;
    bool fetch_fails;  // otherwise the details stay incomplete
    std::string line;
  };
  const std::vector<Case> cases = {
      {"fetch fails", true,
       "orlin-mail-engined: acct/INBOX: attachment details for thread x could not be fetched "
       "after 5 attempts; dropped until the thread syncs again"},
      {"details stay incomplete", false,
       "orlin-mail-engined: info: acct/INBOX: thread x: the thread is marked as having "
       "attachments but the provider listed none, so no attachment chips show (stopped asking "
       "after 5 attempts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so no counters, marks or notes carry over.
    SyncHarness h;
    orlin::testing::CapturedLog log;
    if (c.fetch_fails) {
      h.server->fail("x", K::Network, "timeout");
    } else {
      h.server->serve("x", {message("mx", "x")});
    }
    h.rt->queue_attach_meta_retry(flagged("x"));
    for (int attempt = 1; attempt <= 5; ++attempt) {
      SCOPED_TRACE(attempt);
      ASSERT_TRUE(pass(h));
      // Attempts one to four put the thread back without a word; the fifth leaves the queue empty
      // and writes the single line.
      EXPECT_EQ(h.rt->attach_meta_retry.size(), attempt < 5 ? 1u : 0u);
      EXPECT_EQ(log.get().size(), attempt < 5 ? 0u : 1u);
    }
    EXPECT_EQ(log.get(), std::vector<std::string>{c.line});
    EXPECT_TRUE(h.rt->attach_meta_given_up.contains(core::ThreadId{"x"}));
    // The counter goes when the mark is set, so a later round would have five attempts again.
    EXPECT_FALSE(h.rt->attach_meta_attempts.contains(core::ThreadId{"x"}));
    // Queued again by another path and found complete: no longer given up.
    h.server->serve("x", {with_attachment("mx", "x")});
    // Queued directly, which bypasses the check for given-up threads that the stored scan makes.
    h.rt->queue_attach_meta_retry(flagged("x"));
    ASSERT_TRUE(pass(h));
    EXPECT_FALSE(h.rt->attach_meta_given_up.contains(core::ThreadId{"x"}));
    EXPECT_TRUE(h.rt->attach_meta_retry.empty());
    // Still the one line from the fifth attempt: finding the details complete logs nothing.
    EXPECT_EQ(log.get().size(), 1u);
  }
}

TEST(AttachMetaBackfill, TheGiveUpNoteIsProducedOncePerThread) {
  SyncHarness h(SyncHarness::Store::None);
  auto first = h.rt->attach_meta_give_up_note(kAccount, "INBOX", core::ThreadId{"x"}, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "orlin-mail-engined: info: acct/INBOX: thread x: the provider did not return the "
            "inline picture(s) its HTML references, so those pictures show a placeholder "
            "(stopped asking after 5 attempts)");
  // A different mailbox and the other reason still produce no second note, because the thread
  // alone decides.
  EXPECT_FALSE(h.rt->attach_meta_give_up_note(kAccount, "Sent", core::ThreadId{"x"}, false));
}

// All three cases start from the same stored backlog, so the number of fetches shows whether the
// sync read it. The home mailbox here is INBOX.
TEST(AttachMetaBackfill, TheStoredBacklogIsReadForGraphAccountsInTheirHomeMailboxOnly) {
  struct Case {
    std::string name;
    core::SyncCursor cursor;
    std::string mailbox;
    std::size_t fetched;
  };
  const std::vector<Case> cases = {
      {"graph, home mailbox", core::sync_cursor::Graph{"https://x/delta", "INBOX", false}, "INBOX",
       3},
      {"graph, another mailbox", core::sync_cursor::Graph{"https://x/delta", "Sent", false},
       "Sent", 0},
      {"imap", imap_cursor("INBOX", 4), "INBOX", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    store_flagged(h);
    // The sync answer holds no threads, so any fetch of an f thread must come from the stored
    // backlog.
    h.fake->answer("sync", batch_of(c.cursor, {}));
    auto r = h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, c.mailbox, 0, 1));
    ASSERT_TRUE(r);
    std::size_t details_fetches = 0;
    // starts_with gives a bool, which adds one for a match and zero otherwise.
    for (const auto& id : h.server->fetched()) details_fetches += id.starts_with("f");
    EXPECT_EQ(details_fetches, c.fetched);
  }
}

// The second call has to continue from the cursor the first one left, and the thread marked as
// given up must stay out of the queue.
TEST(AttachMetaBackfill, TheStoreScanAdvancesAPageAtATimeAndSkipsGivenUpThreads) {
  SyncHarness h;
  store_flagged(h);
  h.rt->attach_meta_given_up.insert(core::ThreadId{"f1"});
  h.run(h.rt->hydrate_attach_meta_retry("INBOX"));
  std::vector<std::string> queued;
  for (const auto& t : h.rt->attach_meta_retry) queued.push_back(t.thread_id.text);
  // Sorted because the order within a page is not what is tested.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"f0", "f2"}));
  EXPECT_TRUE(h.rt->attach_meta_page_cursor.has_value());
  // All three threads have been read by now, but the page came with a next cursor, so the scan
  // counts as finished only after the next call.
  EXPECT_FALSE(h.rt->attach_meta_scan_done);
  h.run(h.rt->hydrate_attach_meta_retry("INBOX"));
  EXPECT_TRUE(h.rt->attach_meta_scan_done);
  // The second call adds nothing and leaves the two queued threads in place.
  EXPECT_EQ(h.rt->attach_meta_retry.size(), 2u);
}

// With no store there is no backlog to read, so the done flag is set on the first call.
TEST(AttachMetaBackfill, WithoutAStoreTheScanIsDoneAtOnce) {
  SyncHarness h(SyncHarness::Store::None);
  h.run(h.rt->hydrate_attach_meta_retry("INBOX"));
  EXPECT_TRUE(h.rt->attach_meta_scan_done);
  ASSERT_TRUE(pass(h));  // an empty backlog: nothing to do
  EXPECT_TRUE(h.server->fetched().empty());
}

}  // namespace
}  // namespace orlin::account::sync_testing
