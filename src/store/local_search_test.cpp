/*
 * Checks what a local search returns together with what it states about its own reach. The
 * fixture's `thread` stores a thread and, if asked, its full-text row; `search` then runs a
 * request that is expected to produce an outcome, and the tests compare hits, scope, notes and
 * error texts. Requests that fail outright go to `search_local` directly or through
 * `answer_local_search`, which turns the failure into an unavailable answer. The scope is cached
 * per connection, so the tests that change the store between searches also depend on that cache
 * noticing the change.
 */
#include "store/local_search.h"

#include <gtest/gtest.h>

#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using Strings = std::vector<std::string>;

// The note texts are repeated here as literals because local_search.cpp keeps its constants in an
// unnamed namespace; a change of wording there has to be made here too.
const std::string kNote1 =
    "Only mail synced to this device is searched; older mail still on the server is not (use the "
    "provider search for it).";
const std::string kNote2 = "Attachment CONTENTS are not indexed \u2014 attachment filenames are.";
const std::string kNoArchive =
    "No Archive / All Mail folder is stored locally for this scope; archived mail was not "
    "searched.";
const std::string kGmail =
    "Gmail syncs account-wide, so archived (All Mail) conversations are included.";

// Arguments left out stay absent: every account, no control query and the default limit of 50.
LocalSearchRequest req(std::string query, std::optional<std::string> account = std::nullopt,
                       std::optional<std::string> control = std::nullopt,
                       std::optional<std::uint32_t> limit = std::nullopt) {
  return LocalSearchRequest{std::move(query), std::move(account), std::move(control), limit};
}

class LocalSearchTest : public ::testing::Test {
 protected:
  // With `indexed` false the thread is stored but has no full-text row, so it counts in
  // stored_threads, not in indexed_threads, and cannot be a hit.
  void thread(const std::string& id, std::int64_t at, const std::string& text,
              const std::string& account = "acct", const std::string& labels = R"(["inbox"])",
              bool indexed = true) {
    testing::ThreadSpec t;
    t.thread_id = id;
    t.account_id = account;
    t.subject = text;
    t.labels_json = labels;
    t.last_message_at_ms = at;
    // The full-text row must carry the thread's rowid: the indexed count joins the two tables on
    // it.
    auto rowid = testing::insert_thread(c_, t);
    if (indexed) testing::index_thread(c_, rowid, text, "");
  }
  // Only a failed call trips the check. An outcome whose `error` is set still passes, so tests of
  // unavailable answers can use this too and must look at `error` themselves.
  LocalSearchOutcome search(LocalSearchRequest r) {
    auto out = search_local(c_, r);
    EXPECT_TRUE(out) << out.error().display();
    return out ? *out : LocalSearchOutcome{};
  }
  // Keeps the order of the hits, so a comparison also checks newest first.
  static Strings ids(const std::vector<core::LocalSearchHit>& hits) {
    Strings out;
    for (const auto& h : hits) out.push_back(h.thread_id.text);
    return out;
  }
  // Each test gets its own in-memory store, and with it a fresh scope cache.
  Connection c_ = testing::open_v13_memory();
};

TEST_F(LocalSearchTest, ScopeOfAnAnsweredSearch) {
  thread("t1", 100, "budget plan", "acct", R"(["inbox",{"custom":"Work"}])");
  thread("t2", 300, "budget review", "acct", R"(["sent"])");
  thread("t3", 200, "budget", "other", R"(["inbox"])");
  // The blank account is trimmed away and means every account, hence hits from both, ordered by
  // time: 300, 200, 100.
  auto out = search(req("budget", "  "));
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_EQ(ids(out.hits), (Strings{"t2", "t3", "t1"}));
  const auto& s = out.scope;
  EXPECT_EQ(s.account_ids, (Strings{"acct", "other"}));
  // Folder names sort by bytes, so the capital W comes before the lower-case names. The custom
  // folder is listed by its bare name, and inbox adds up t1 and t3 from different accounts.
  EXPECT_EQ(s.folders, (std::vector<core::FolderCoverage>{{"Work", 1}, {"inbox", 2}, {"sent", 1}}));
  EXPECT_EQ(s.stored_threads, 3u);
  EXPECT_EQ(s.indexed_threads, 3u);
  EXPECT_FALSE(s.archive_covered);
  EXPECT_EQ(s.fields, (Strings{"subject", "body", "participants", "attachment_name"}));
  EXPECT_FALSE(s.attachment_content);
  EXPECT_EQ(s.notes, (Strings{kNote1, kNote2, kNoArchive}));

  auto one = search(req("budget", "other"));
  EXPECT_EQ(one.scope.account_ids, Strings{"other"});
  EXPECT_EQ(ids(one.hits), Strings{"t3"});
  EXPECT_EQ(one.scope.stored_threads, 1u);
}

TEST_F(LocalSearchTest, ScopeCountsAcrossAccounts) {
  // A folder listed twice counts twice; the same list text recurs across accounts; a custom
  // folder may share a role's key; a full-text row may outlive its thread.
  thread("t1", 1, "word", "b-acct", R"(["inbox","inbox"])");
  thread("t2", 2, "word", "b-acct", R"(["inbox","inbox"])");
  thread("t3", 3, "word", "Zed", R"(["inbox","inbox"])");
  // Has a custom folder named like the inbox role, and no full-text row.
  thread("t4", 4, "word", "Zed", R"([{"custom":"inbox"},"sent"])", /*indexed=*/false);
  // A full-text row without a thread: the join drops it, so the indexed count stays 3. Counting
  // the index alone would give 4 and hide that t4 is missing.
  testing::index_thread(c_, 999, "word", "");

  auto all = search(req("word"));
  EXPECT_EQ(all.scope.account_ids, (Strings{"Zed", "b-acct"}));  // byte order
  // Three threads list inbox twice, which makes 6, and the custom inbox of t4 adds 1. The totals
  // count label entries, not distinct threads.
  EXPECT_EQ(all.scope.folders, (std::vector<core::FolderCoverage>{{"inbox", 7}, {"sent", 1}}));
  EXPECT_EQ(all.scope.stored_threads, 4u);
  EXPECT_EQ(all.scope.indexed_threads, 3u);
  EXPECT_EQ(all.scope.notes.at(2),
            "1 of 4 stored threads have no full-text index row and cannot match.");
  EXPECT_EQ(ids(all.hits), (Strings{"t3", "t2", "t1"}));

  auto zed = search(req("word", "Zed"));
  // Two inbox entries of t3 plus the custom one of t4.
  EXPECT_EQ(zed.scope.folders, (std::vector<core::FolderCoverage>{{"inbox", 3}, {"sent", 1}}));
  EXPECT_EQ(zed.scope.stored_threads, 2u);
  EXPECT_EQ(zed.scope.indexed_threads, 1u);
  EXPECT_EQ(ids(zed.hits), Strings{"t3"});
}

TEST_F(LocalSearchTest, UnavailableAnswersKeepTheirScope) {
  {
    SCOPED_TRACE("no stored thread");
    // The scope is filled in before the check for stored threads, so the answer keeps it. With 0
    // stored and 0 indexed there is no note about missing index rows.
    auto out = search(req("x", "empty"));
    EXPECT_EQ(
        out.error,
        "no mail is stored on this device for account empty \u2014 nothing could be searched");
    EXPECT_EQ(out.scope.stored_threads, 0u);
    EXPECT_EQ(out.scope.indexed_threads, 0u);
    EXPECT_TRUE(out.scope.folders.empty());
    EXPECT_EQ(out.scope.notes, (Strings{kNote1, kNote2, kNoArchive}));
  }
  // Threads 0 to 6 are indexed and 7 to 9 are not. A partly built index still answers, with the
  // gap of 3 stated in a note; only an index without rows is an error.
  for (int i = 0; i < 10; ++i) {
    thread("t" + std::to_string(i), i, "word", "acct", R"(["inbox"])", /*indexed=*/i < 7);
  }
  {
    SCOPED_TRACE("partly indexed");
    auto out = search(req("word"));
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(out.hits.size(), 7u);
    EXPECT_EQ(out.scope.notes.at(2),
              "3 of 10 stored threads have no full-text index row and cannot match.");
  }
  // Also changes the connection's row count, so the next search reads the scope afresh instead of
  // reusing the 7 indexed threads seen above.
  testing::exec(c_, "DELETE FROM thread_search");
  {
    SCOPED_TRACE("empty index");
    auto out = search(req("word"));
    EXPECT_EQ(out.error,
              "the full-text index has no rows while 10 threads are stored for any account "
              "\u2014 the index is missing or was never built");
    EXPECT_EQ(out.scope.notes.at(2),
              "10 of 10 stored threads have no full-text index row and cannot match.");
    EXPECT_TRUE(out.hits.empty());
  }
}

TEST_F(LocalSearchTest, ControlQueryGuardsTheAnswer) {
  thread("t1", 1, "present term");
  auto passed = search(req("term", std::nullopt, " present "));
  // The control text is reported trimmed. Its probe runs with a limit of 1, so the hit count says
  // only whether something was found.
  EXPECT_EQ(passed.control, (core::ControlCheck{"present", 1, true}));
  EXPECT_EQ(ids(passed.hits), Strings{"t1"});

  // The query's own term is present in t1, yet no hits come back: a failed control ends the search
  // before the query runs.
  auto failed = search(req("term", std::nullopt, "absent"));
  EXPECT_EQ(failed.control, (core::ControlCheck{"absent", 0, false}));
  EXPECT_EQ(failed.error,
            "the control query 'absent' (a term the caller said is present) found nothing \u2014 "
            "the index cannot be trusted for this answer");
  EXPECT_TRUE(failed.hits.empty());

  auto blank = search(req("term", std::nullopt, "   "));
  EXPECT_EQ(blank.control, std::nullopt);

  // Calls search_local directly because this is a failure, not an outcome. It is reached only with
  // t1 stored and indexed; an empty store would have ended the search earlier with its own error.
  auto no_terms = search_local(c_, req("term", std::nullopt, "!!"));
  ASSERT_FALSE(no_terms);
  EXPECT_EQ(no_terms.error(),
            StoreError::not_found("the control query '!!' has no searchable terms"));
}

TEST_F(LocalSearchTest, LimitsAndTheTruncationNote) {
  // 210 matches exceed both the default of 50 and the cap of 200. The times rise with the ids, so
  // t1209 is the newest.
  for (int i = 0; i < 210; ++i) thread("t" + std::to_string(1000 + i), i, "common");
  auto dflt = search(req("common"));
  EXPECT_EQ(dflt.hits.size(), 50u);
  EXPECT_EQ(dflt.hits.front().thread_id.text, "t1209");  // newest first
  EXPECT_EQ(dflt.scope.notes.back(), "More than 50 threads matched; the newest 50 are returned.");
  EXPECT_EQ(search(req("common", std::nullopt, std::nullopt, 0)).hits.size(), 50u);
  // The note names the limit in force, 200, not the 500 asked for.
  auto big = search(req("common", std::nullopt, std::nullopt, 500));
  EXPECT_EQ(big.hits.size(), 200u);
  EXPECT_EQ(big.scope.notes.back(), "More than 200 threads matched; the newest 200 are returned.");
  // Asking for as many as match does not lift the cap.
  auto exact = search(req("common", std::nullopt, std::nullopt, 210));
  EXPECT_EQ(exact.hits.size(), 200u);
  auto small = search(req("common t1000"));
  // rfind with start 0 yields 0 only for a prefix, so this says the last note is not the
  // truncation note.
  EXPECT_NE(small.scope.notes.back().rfind("More than", 0), 0u);
}

TEST_F(LocalSearchTest, ArchiveCoverage) {
  {
    SCOPED_TRACE("an IMAP archive folder");
    thread("t1", 1, "word", "imap", R"(["archive"])");
    auto out = search(req("word", "imap"));
    EXPECT_TRUE(out.scope.archive_covered);
    EXPECT_EQ(out.scope.notes, (Strings{kNote1, kNote2}));
  }
  {
    SCOPED_TRACE("a Gmail cursor anywhere in scope");
    thread("t2", 2, "word", "gmail", R"(["inbox"])");
    testing::insert_cursor(c_, "gmail", "all", R"({"backend":"gmail","history_id":7})", 5);
    // An internal key's JSON in the cursor table has to be skipped, not fail the search.
    testing::insert_cursor(c_, "gmail", "__graph_ids_migrated", "true", 5);  // not a cursor
    auto out = search(req("word"));
    EXPECT_TRUE(out.scope.archive_covered);
    EXPECT_EQ(out.scope.notes, (Strings{kNote1, kNote2, kGmail}));
    // The Gmail cursor belongs to another account, so its note is gone; the archive folder alone
    // keeps archived mail covered.
    auto imap_only = search(req("word", "imap"));
    EXPECT_EQ(imap_only.scope.notes, (Strings{kNote1, kNote2}));
  }
}

TEST_F(LocalSearchTest, AnswerForTheHost) {
  thread("t1", 1, "hello world");
  {
    SCOPED_TRACE("ok");
    auto a = answer_local_search(c_, req(" hello! "), 777);
    EXPECT_EQ(a.meta.status, core::SearchStatus::Ok);
    EXPECT_EQ(a.meta.source, "local_fts");
    // The query is echoed as sent, with its spaces and punctuation, although only its terms are
    // searched.
    EXPECT_EQ(a.meta.query, " hello! ");
    EXPECT_EQ(a.meta.answered_at_ms, 777);
    EXPECT_EQ(a.meta.hits, a.hits.size());
    EXPECT_EQ(a.meta.hits, 1u);
    EXPECT_EQ(a.meta.error, std::nullopt);
    EXPECT_TRUE(a.meta.scope.has_value());
  }
  {
    SCOPED_TRACE("no terms");
    // The terms are checked before the scope is read, so unlike the failed control below this
    // answer carries no scope.
    auto a = answer_local_search(c_, req("..."), 1);
    EXPECT_EQ(a.meta.status, core::SearchStatus::Unavailable);
    EXPECT_EQ(a.meta.error,
              "the local search index could not answer: not found: the query '...' has no "
              "searchable terms");
    EXPECT_EQ(a.meta.scope, std::nullopt);
    EXPECT_EQ(a.meta.hits, 0u);
    EXPECT_TRUE(a.hits.empty());
  }
  {
    SCOPED_TRACE("outcome with an error");
    auto a = answer_local_search(c_, req("hello", std::nullopt, "nope"), 1);
    EXPECT_EQ(a.meta.status, core::SearchStatus::Unavailable);
    EXPECT_TRUE(a.meta.scope.has_value());
    EXPECT_TRUE(a.meta.control.has_value());
    EXPECT_EQ(a.meta.hits, 0u);
    EXPECT_TRUE(a.hits.empty());
  }
  {
    SCOPED_TRACE("database failure");
    // Breaks the JSON that the folder count expands. The failure shows only because the update
    // also invalidates the scope cached by the searches above.
    testing::exec(c_, "UPDATE thread SET labels_json = '{oops'");
    auto a = answer_local_search(c_, req("hello"), 1);
    EXPECT_EQ(a.meta.status, core::SearchStatus::Unavailable);
    EXPECT_EQ(a.meta.error->rfind("the local search index could not answer: sqlite error: ", 0),
              0u);
  }
}

// The scope is kept between searches while the store is unchanged: every change, made on the
// searching connection (committed or rolled back) or committed by another one, shows in the
// next answer.
TEST(LocalSearchScope, EveryChangeToTheStoreShowsInTheNextAnswer) {
  // Declared before the connection so that it is destroyed after it. The store is a file because a
  // second connection has to open the same one.
  testing::TempDir dir;
  const auto path = dir.file("mail.db");
  Connection c = testing::open_v13_file(path);
  auto add = [](Connection& conn, const std::string& id, std::int64_t at, const std::string& labels) {
    testing::ThreadSpec t;
    t.thread_id = id;
    t.subject = "budget";
    t.labels_json = labels;
    t.last_message_at_ms = at;
    testing::index_thread(conn, testing::insert_thread(conn, t), "budget", "");
  };
  auto scope = [&] {
    auto out = search_local(c, req("budget", "acct"));
    EXPECT_TRUE(out) << out.error().display();
    return out ? out->scope : core::SearchScope{};
  };
  add(c, "t1", 100, R"(["inbox"])");
  EXPECT_EQ(scope().stored_threads, 1u);
  // Nothing changed since the previous call, so this answer comes from the cached scope and must
  // agree with it.
  EXPECT_EQ(scope().stored_threads, 1u);

  // A connection's own writes do not move its data_version; the count of its changed rows reveals
  // this one.
  add(c, "t2", 200, R"(["archive"])");  // this connection
  auto s = scope();
  EXPECT_EQ(s.stored_threads, 2u);
  EXPECT_EQ(s.indexed_threads, 2u);
  EXPECT_EQ(s.folders, (std::vector<core::FolderCoverage>{{"archive", 1}, {"inbox", 1}}));
  EXPECT_TRUE(s.archive_covered);

  {
    // The reverse case: the first connection's change count stays put, and only data_version tells
    // it of the commit.
    Connection other = testing::raw_open(path, nullptr);  // another connection's commit
    // The index row goes first, since the subquery needs the thread row to find its rowid.
    testing::exec(other, "DELETE FROM thread_search WHERE rowid = (SELECT rowid FROM thread "
                         "WHERE thread_id = 't2'); DELETE FROM thread WHERE thread_id = 't2'");
  }
  s = scope();
  EXPECT_EQ(s.stored_threads, 1u);
  EXPECT_EQ(s.indexed_threads, 1u);
  EXPECT_FALSE(s.archive_covered);

  // Changes labels but no thread count, so comparing counts would miss it.
  testing::exec(c, "BEGIN; UPDATE thread SET labels_json = '[\"sent\"]'; COMMIT");
  EXPECT_EQ(scope().folders, (std::vector<core::FolderCoverage>{{"sent", 1}}));
  // Touches no thread at all: the cursors are part of the cached scope as well.
  testing::exec(c, R"(INSERT INTO engine_sync_cursor VALUES ('acct', '[Gmail]/All', '{"backend":"gmail","history_id":5}', 1))");
  EXPECT_TRUE(scope().archive_covered);  // a Gmail cursor covers archived mail
}

// A term that only old threads carry is found however far back they lie, newest first and
// cut at the limit, with threads of other accounts left out.
TEST_F(LocalSearchTest, ARareTermFindsTheNewestOfItsOldThreads) {
  // 300 newer threads without the term, more than the largest limit of 200, so looking through
  // only the newest threads would miss the old ones.
  for (int i = 0; i < 300; ++i) {
    thread("n" + std::to_string(i), 10000 + i, "ordinary words " + std::to_string(i));
  }
  // The times 10, 30, 20 differ from the insertion order, so the result shows a sort by time. The
  // thread of the other account, at 40, would come first if it slipped in.
  thread("old1", 10, "ordinary lighthouse");
  thread("old2", 30, "lighthouse keeper");
  thread("old3", 20, "the lighthouse");
  thread("elsewhere", 40, "lighthouse", "other");
  auto out = search(req("lighthouse", "acct", std::nullopt, 2));
  EXPECT_EQ(ids(out.hits), (Strings{"old2", "old3"}));
  EXPECT_EQ(out.scope.notes.back(), "More than 2 threads matched; the newest 2 are returned.");
  EXPECT_EQ(ids(search(req("lighthouse", "acct")).hits), (Strings{"old2", "old3", "old1"}));
  // Both terms must match: many threads have the first and several the second, but only old1 has
  // both.
  EXPECT_EQ(ids(search(req("ordinary lighthouse")).hits), Strings{"old1"});
}

}  // namespace
}  // namespace orlin::store
