#include "store/search_match.h"

#include <gtest/gtest.h>

#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using Strings = std::vector<std::string>;

TEST(SearchTermsTest, SplitsAndStrips) {
  struct Case {
    const char* text;
    Strings want;
  };
  const Case kCases[] = {
      {"RE: Q3-report... & x+y", {"RE", "Q3-report", "x+y"}},
      {".NET_", {"NET"}},
      {"--_", {}},
      {"...", {}},
      {"  \t\n", {}},
      {"user@example.org, Bob", {"user@example.org", "Bob"}},
      {"caf\u00e9 \u00fcber na\u00efve", {"caf\u00e9", "\u00fcber", "na\u00efve"}},
      {"\u65e5\u672c\u8a9e\u3001\u30c6\u30b9\u30c8", {"\u65e5\u672c\u8a9e", "\u30c6\u30b9\u30c8"}},
      {"x\u00b2 \u0661\u0662\u0663 \u2167", {"x\u00b2", "\u0661\u0662\u0663", "\u2167"}},
      {"subject:secret \"quoted\" (a OR b*) NEAR(c d)",
       {"subject", "secret", "quoted", "a", "OR", "b", "NEAR", "c", "d"}},
      {"\u201csmart\u201d \u2014 dash", {"smart", "dash"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(search_terms(c.text), c.want);
  }
}

TEST(SearchTermsTest, ExpressionQuotesEveryTerm) {
  EXPECT_EQ(fts_expression({"Q3-report", "x+y"}), R"("Q3-report" "x+y")");
  EXPECT_EQ(fts_expression({"a\"b\"", "OR"}), R"("ab" "OR")");
}

TEST(LabelsOfTest, ReadsFolderKeys) {
  struct Case {
    const char* json;
    Strings want;
  };
  const Case kCases[] = {
      {R"(["inbox",{"custom":"Receipts"}])", {"inbox", "Receipts"}},
      {R"(["sent","drafts","spam","trash","archive","all"])",
       {"sent", "drafts", "spam", "trash", "archive", "all"}},
      {"[]", {}},
      {"null", {}},
      {"not json", {}},
      {R"(["inbox","nonsense"])", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(labels_of(c.json), c.want);
  }
}

class RunSearchTest : public ::testing::Test {
 protected:
  void thread(const std::string& id, std::int64_t at, const std::string& subject,
              const std::string& body, const std::string& account = "acct") {
    testing::ThreadSpec t;
    t.thread_id = id;
    t.account_id = account;
    t.subject = subject;
    t.last_message_at_ms = at;
    auto rowid = testing::insert_thread(c_, t);
    testing::index_thread(c_, rowid, subject, body);
  }
  void attachments(const std::string& message, const std::string& thread, Strings names,
                   const std::string& account = "acct") {
    std::string json = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) json += ",";
      json += R"({"attachment_id":"a)" + std::to_string(i) + R"(","filename":")" + names[i] +
              R"(","mime_type":"application/pdf","size_bytes":1,"content_id":null})";
    }
    json += "]";
    testing::MessageSpec m;
    m.message_id = message;
    m.thread_id = thread;
    m.account_id = account;
    m.attach_json = json;
    testing::insert_message(c_, m);
  }
  Strings ids(const std::optional<std::string>& account, const std::string& query,
              std::uint32_t limit = 50, bool* more = nullptr) {
    auto r = run_search(c_, account, search_terms(query), limit);
    EXPECT_TRUE(r) << r.error().display();
    Strings out;
    if (!r) return out;
    for (const auto& h : r->hits) out.push_back(h.thread_id.text);
    if (more) *more = r->more;
    return out;
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(RunSearchTest, TermsAreNeverQuerySyntax) {
  thread("t-secret", 10, "secret plans", "nothing else");
  thread("t-both", 20, "subject secret", "the body says OR and NOT");
  thread("t-plain", 30, "report", "q3 report attached");
  struct Case {
    const char* query;
    Strings want;
  };
  const Case kCases[] = {
      // A column filter typed by the user is two words that must both be present.
      {"subject:secret", {"t-both"}},
      {"secret OR report", {}},
      {"secret NOT plans", {}},
      {"NOT", {"t-both"}},
      {"secr*", {}},
      {"\"secret", {"t-both", "t-secret"}},
      {"NEAR(secret plans)", {}},
      {"Q3-report", {"t-plain"}},
      {"{subject}: secret", {"t-both"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.query);
    EXPECT_EQ(ids(std::nullopt, k.query), k.want);
  }
}

TEST_F(RunSearchTest, TextAndFilenameHitsMerge) {
  thread("t1", 100, "Quarterly numbers", "see the report");
  thread("t2", 200, "Lunch", "sandwiches");
  thread("t3", 300, "Other", "nothing");
  attachments("m1", "t1", {"q3-Report.PDF", "notes.txt"});
  attachments("m2", "t2", {"Report-final.pdf", "a.pdf"});
  attachments("m3", "t2", {"report-final.pdf", "a.pdf", "A.pdf"});
  attachments("m4", "t3", {"report draft.doc"});
  testing::exec(c_, "PRAGMA foreign_keys = OFF");
  attachments("m5", "gone", {"report-orphan.pdf"});  // no thread row: skipped
  testing::exec(c_, "PRAGMA foreign_keys = ON");

  auto r = run_search(c_, std::nullopt, search_terms("REPORT"), 50);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hits.size(), 3u);
  EXPECT_FALSE(r->more);
  EXPECT_EQ(r->hits[0].thread_id.text, "t3");
  EXPECT_EQ(r->hits[0].matched, Strings{"attachment_name"});
  EXPECT_EQ(r->hits[1].thread_id.text, "t2");
  EXPECT_EQ(r->hits[1].attachment_names, (Strings{"Report-final.pdf", "report-final.pdf"}));
  EXPECT_EQ(r->hits[2].thread_id.text, "t1");
  EXPECT_EQ(r->hits[2].matched, (Strings{"text", "attachment_name"}));
  EXPECT_EQ(r->hits[2].attachment_names, Strings{"q3-Report.PDF"});
  EXPECT_EQ(r->hits[2].subject, "Quarterly numbers");
  EXPECT_EQ(r->hits[2].labels, Strings{"inbox"});

  // Every term must be in the filename; the first only pre-filters.
  EXPECT_EQ(ids(std::nullopt, "report final"), Strings{"t2"});
  EXPECT_EQ(ids(std::nullopt, "report xyz"), Strings{});
  auto dup = run_search(c_, std::nullopt, search_terms("pdf"), 50);
  ASSERT_TRUE(dup);
  for (const auto& h : dup->hits) {
    if (h.thread_id.text == "t2") {
      EXPECT_EQ(h.attachment_names,
                (Strings{"Report-final.pdf", "a.pdf", "report-final.pdf", "A.pdf"}));
    }
  }
}

TEST_F(RunSearchTest, NewestFirstCappedAndScoped) {
  thread("b", 100, "alpha", "");
  thread("a", 100, "alpha", "");
  thread("c", 300, "alpha", "");
  thread("d", 400, "alpha", "", "other");
  bool more = false;
  EXPECT_EQ(ids(std::nullopt, "alpha", 50, &more), (Strings{"d", "c", "a", "b"}));
  EXPECT_FALSE(more);
  EXPECT_EQ(ids(std::nullopt, "alpha", 1, &more), Strings{"d"});
  EXPECT_TRUE(more);
  EXPECT_EQ(ids(std::string("acct"), "alpha", 3, &more), (Strings{"c", "a", "b"}));
  EXPECT_FALSE(more);
}

TEST_F(RunSearchTest, TextMatchesAreTheNewestWithTiesByThreadId) {
  // Inserted so that rowid order and thread id order disagree inside each tie.
  thread("t-c", 100, "alpha", "");
  thread("t-b", 100, "alpha", "");
  thread("t-a", 100, "alpha", "");
  thread("t-new", 200, "alpha", "");
  thread("o-z", 100, "alpha", "", "other");
  thread("o-y", 100, "alpha", "", "other");
  bool more = false;
  EXPECT_EQ(ids(std::nullopt, "alpha", 2, &more), (Strings{"t-new", "o-y"}));
  EXPECT_TRUE(more);
  EXPECT_EQ(ids(std::string("acct"), "alpha", 2, &more), (Strings{"t-new", "t-a"}));
  EXPECT_TRUE(more);
  EXPECT_EQ(ids(std::string("acct"), "alpha", 3, &more), (Strings{"t-new", "t-a", "t-b"}));
  EXPECT_TRUE(more);

  // Rare matches far down the newest-first walk, with matching threads that are not among
  // the newest lying inside the rowid range of those that are.
  for (int i = 0; i < 120; ++i) {
    const bool needle = i == 7 || i == 30 || i == 61;
    const std::int64_t at = i % 2 ? 10'000 + i : 1'000 + i;  // odd rows are the newest
    thread("n" + std::to_string(1000 + i), at, needle ? "needle" : "hay", "");
  }
  EXPECT_EQ(ids(std::nullopt, "needle", 1, &more), Strings{"n1061"});
  EXPECT_TRUE(more);
  EXPECT_EQ(ids(std::nullopt, "needle", 5, &more), (Strings{"n1061", "n1007", "n1030"}));
  EXPECT_FALSE(more);
}

TEST_F(RunSearchTest, FilenameBudgetIsSpentInStoredOrder) {
  // limit 1: a budget of 16 attachment rows. Messages are stored (rowid order) against
  // thread id order, so the last stored threads come first in any thread-ordered walk.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "z" + std::to_string(100 - i);
    thread(id, 100 + i, "plain", "");
    attachments("m" + std::to_string(i), id, {"match.pdf"});
  }
  bool more = false;
  // z81..z84 are the newest but lie beyond the budget.
  EXPECT_EQ(ids(std::nullopt, "match", 1, &more), Strings{"z85"});
  EXPECT_TRUE(more);

  // The budget ends inside a message's list: its earlier attachments count, in order.
  thread("tb", 1, "plain", "");
  thread("ta", 2, "plain", "");
  Strings x, y;
  for (int i = 0; i < 10; ++i) {
    x.push_back("x" + std::to_string(i) + ".doc");
    y.push_back("y" + std::to_string(i) + ".doc");
  }
  attachments("mx", "tb", x);
  attachments("my", "ta", y);
  auto r = run_search(c_, std::nullopt, search_terms("doc"), 1);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].thread_id.text, "ta");
  EXPECT_EQ(r->hits[0].attachment_names,
            (Strings{"y0.doc", "y1.doc", "y2.doc", "y3.doc", "y4.doc", "y5.doc"}));
}

// Filenames are read once per store generation and kept: a search after any change must
// see the store as it is, and the kept rows must match as the SQL pre-filter does (ASCII
// case folding only, "_" as a one-character wildcard that still has to pass the terms).
TEST_F(RunSearchTest, FilenameMatchesFollowEveryChangeToTheStore) {
  thread("t1", 1, "plain", "");
  thread("t2", 2, "plain", "");
  thread("t3", 3, "plain", "");
  attachments("m1", "t1", {"Q3-REPORT.pdf"});
  EXPECT_EQ(ids(std::nullopt, "report"), Strings{"t1"});

  attachments("m2", "t2", {"report-final.pdf"});
  EXPECT_EQ(ids(std::nullopt, "report"), (Strings{"t2", "t1"}));
  EXPECT_EQ(ids("other", "report"), Strings{});

  testing::exec(c_, "UPDATE message SET attach_json = '[]' WHERE message_id = 'm1'");
  EXPECT_EQ(ids(std::nullopt, "report"), Strings{"t2"});
  testing::exec(c_, "DELETE FROM message WHERE message_id = 'm2'");
  EXPECT_EQ(ids(std::nullopt, "report"), Strings{});

  attachments("m3", "t3", {"\xC3\x84rger-notes.pdf", "q_3.doc", "q-3.doc"});
  struct Case {
    std::string query;
    Strings want;
  };
  const std::vector<Case> kCases = {
      {"RGER-NOTES", {"t3"}},            // ASCII folds around a non-ASCII letter
      {"\xC3\x84rger", {"t3"}},          // the same letters match
      {"\xC3\xA4rger", {}},              // other case of a non-ASCII letter: LIKE does not fold it
      {"q_3", {"t3"}},                   // the wildcard passes both, the term keeps "q_3.doc"
      {"notes.pdf", {"t3"}},
      {"notes.pdx", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(std::nullopt, c.query), c.want);
  }
  auto r = run_search(c_, std::nullopt, search_terms("q_3"), 5);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].attachment_names, Strings{"q_3.doc"});

  // A list that is not JSON is reported by the search, also once the rows were kept.
  testing::MessageSpec m;
  m.message_id = "m-broken";
  m.thread_id = "t2";
  m.attach_json = "{broken";
  testing::insert_message(c_, m);
  auto broken = run_search(c_, std::nullopt, search_terms("report"), 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(RunSearchTest, UnreadableAttachmentListBeyondTheBudgetIsNeverRead) {
  for (int i = 0; i < 16; ++i) {
    const std::string id = "t" + std::to_string(10 + i);
    thread(id, i, "plain", "");
    attachments("m" + std::to_string(i), id, {"match.pdf"});
  }
  thread("a-broken", 100, "plain", "");
  testing::MessageSpec m;
  m.message_id = "m-broken";
  m.thread_id = "a-broken";
  m.attach_json = "{broken";
  testing::insert_message(c_, m);
  bool more = false;
  EXPECT_EQ(ids(std::nullopt, "match", 1, &more), Strings{"t25"});
  EXPECT_TRUE(more);
  // A bigger budget reaches it.
  auto r = run_search(c_, std::nullopt, search_terms("match"), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(RunSearchTest, UnreadableAttachmentListFailsTheSearch) {
  thread("t1", 1, "alpha", "");
  testing::MessageSpec m;
  m.message_id = "m1";
  m.thread_id = "t1";
  m.attach_json = "{broken";
  testing::insert_message(c_, m);
  auto r = run_search(c_, std::nullopt, search_terms("alpha"), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace orlin::store
