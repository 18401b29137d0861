/*
 * Runs the full-text index over mail threads end to end, from building a match expression and
 * refreshing a thread's index row to searching and tuning the index. The fixture inserts rows
 * straight into the mail tables with SQL, calls the refresh under test and then reads the index
 * back with match queries, so what is checked is what a search would find. Steps within a test
 * share one database and build on each other: each refresh replaces what the one before it
 * indexed, and reordering them changes the expected results. The cases without the fixture check
 * the pure text helpers and need no database.
 */
#include "store/fts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::fts_matches;
using testing::MailDb;
using testing::query_int;

// Quoting makes each word a literal FTS5 string, so characters such as "@" and "." in an address
// cannot be read as query syntax. The address therefore stays one phrase, while commas, semicolons
// and quotation marks end a word. A letter outside ASCII ends it too: "café" leaves "caf". A query
// without a single word gives an empty expression.
TEST(BriefQueries, WordsBecomeQuotedPhrasesJoinedByOr) {
  struct Case {
    const char* query;
    const char* expr;
  };
  for (const auto& c : std::vector<Case>{
           {"budget, review; q3", R"("budget" OR "review" OR "q3")"},
           {"ann.lee@example.org", R"("ann.lee@example.org")"},
           {"say \"hi\" now", R"("say" OR "hi" OR "now")"},
           {"café", R"("caf")"},
           {"!!! ???", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(brief_match_expression(c.query), c.expr);
  }
}

class FullText : public ::testing::Test {
 protected:
  // The INSERT names no columns, so the values must follow the order of the thread table's
  // columns. The arguments are spliced into the SQL as they are and must hold no single quote.
  // Every thread has Ann as its one participant, which the address checks below rely on.
  void thread(const std::string& id, const std::string& account, std::int64_t ms,
              const std::string& subject) {
    exec(conn(), "INSERT INTO thread VALUES ('" + id + "', '" + account + "', '" + subject +
                     "', 'snip', '[{\"display_name\":\"Ann\",\"email\":\"ann@x\"}]', 1, 0, 0, "
                     "'[]', 'inbox', " +
                     std::to_string(ms) + ", 'normal')");
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(FullText, BriefSearchFindsAnyWordNewestFirstAcrossAccounts) {
  // Odd numbers go to account "a" and even ones to "b", with times 1000 to 1011. The newest hits
  // therefore alternate between the accounts, and a search bound to one account could not return
  // ten rows.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "t" + std::to_string(i);
    thread(id, i % 2 ? "a" : "b", 1000 + i, "Budget " + id);
    ASSERT_TRUE(
        fts_refresh_thread_tx(conn(), id, FtsDoc{"Budget " + id, "body", ""}, RefreshFromRow::No));
  }
  // Twelve threads match, yet a limit of 0 is expected to give ten, so t11 down to t2 come back
  // and the two oldest, t1 and t0, are cut off.
  auto hits = search_threads_for_brief_on(conn(), "budget", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 10u);
  // 11 is odd, hence account "a", and its time is 1000 + 11 = 1011.
  EXPECT_EQ((*hits)[0], (BriefThreadHit{"t11", "a", "Budget t11", "snip", 1011}));
  EXPECT_EQ((*hits)[9].thread_id, "t2");
  // One matching word is enough: "zzz" occurs nowhere and "t3" in a single subject, so one thread
  // comes back although the limit allows three.
  EXPECT_EQ(search_threads_for_brief_on(conn(), "zzz OR t3", 3)->size(), 1u);
  // Nothing to search for: no statement at all, so even a broken index does not matter.
  exec(conn(), "DROP TABLE thread_search");
  EXPECT_EQ(*search_threads_for_brief_on(conn(), "?!", 5), std::vector<BriefThreadHit>{});
  // The same dropped table does fail once the query holds a word, which shows that the empty
  // result above came from skipping the statement and not from an error being swallowed.
  auto broken = search_threads_for_brief_on(conn(), "budget", 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, StoreError::Kind::Sqlite);
}

// Walks one thread through the possible sources of its body. Stored messages win over the
// document's body, and the document's body wins over the batch.
TEST_F(FullText, RefreshTakesTheBodyFromStoredMessagesFirst) {
  thread("t", "a", 1, "Subj");
  // No stored body and no document body: nothing is written.
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", std::nullopt, RefreshFromRow::No));
  // The docsize table is kept by FTS5 itself with one row per indexed document, so its count tells
  // whether a row was written at all, even one with an empty body.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_search_docsize"), 0);
  // ...unless the caller asks for the row anyway.
  ASSERT_TRUE(
      fts_refresh_thread_tx(conn(), "t", std::nullopt, RefreshFromRow::No, EmptyBody::Write));
  // With no document given, the subject comes from the thread row even under RefreshFromRow::No.
  // The participants come from that row as well.
  EXPECT_EQ(fts_matches(conn(), "subject:subj AND participants:ann"),
            std::vector<std::string>{"t"});
  // A document's body stands in while nothing is stored.
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", FtsDoc{"Doc subject", "carried words", "x"},
                                    RefreshFromRow::No));
  EXPECT_EQ(fts_matches(conn(), "carried AND subject:doc"), std::vector<std::string>{"t"});
  // A document without a body leaves it to the batch's own messages of the thread.
  std::vector<MessageRow> batch(2);
  // Only the first message belongs to "t". The second is there to show that another thread's text
  // in the same batch does not leak in.
  batch[0].message.thread_id = core::ThreadId{"t"};
  batch[0].message.body_html = "<p>batch</p> words";
  batch[1].message.thread_id = core::ThreadId{"other"};
  batch[1].message.body_text = "elsewhere";
  const FtsDoc bodiless{"Doc subject", "", "x"};
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", &bodiless, RefreshFromRow::No, EmptyBody::Skip,
                                    nullptr, &batch));
  EXPECT_EQ(fts_matches(conn(), "batch AND words"), std::vector<std::string>{"t"});
  // "carried" was indexed by the previous refresh and must be gone, since a refresh replaces the
  // whole row instead of adding to it.
  EXPECT_EQ(fts_matches(conn(), "carried OR elsewhere"), std::vector<std::string>{});
  // Once a message is stored its body is the body; the row's subject with RefreshFromRow.
  exec(conn(),
       "INSERT INTO message(message_id, thread_id, account_id, from_json, to_json, "
       "cc_json, bcc_json, date_ms, body_text, inline_attach_json, attach_json, "
       "labels_json, is_read, is_starred, importance) VALUES ('m', 't', 'a', '\"z@x\"', "
       "'[]', '[]', '[]', 1, 'stored words', '[]', '[]', '[]', 1, 0, 'normal')");
  // The document offers both a subject and a body, and neither may be used: RefreshFromRow::Yes
  // takes the subject from the thread row ("Subj"), and the stored message supplies the body.
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", FtsDoc{"Doc subject", "carried words", "x"},
                                    RefreshFromRow::Yes));
  EXPECT_EQ(fts_matches(conn(), "stored AND subject:subj AND from_addr:z"),
            std::vector<std::string>{"t"});
  EXPECT_EQ(fts_matches(conn(), "carried"), std::vector<std::string>{});
  // The same call as the one that indexed the batch's words above. The only difference is that a
  // message is now stored, so its text is taken and the batch is ignored.
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", &bodiless, RefreshFromRow::No, EmptyBody::Skip,
                                    nullptr, &batch));
  EXPECT_EQ(fts_matches(conn(), "stored"), std::vector<std::string>{"t"});
  EXPECT_EQ(fts_matches(conn(), "batch"), std::vector<std::string>{});
  // A missing thread is no error.
  EXPECT_TRUE(fts_refresh_thread_tx(conn(), "nope", std::nullopt, RefreshFromRow::No));
}

TEST_F(FullText, RefreshJoinsBodiesOldestFirstAndReadsAddressesOnlyForARowItWrites) {
  thread("t", "a", 1, "Subj");
  // The text and html arguments are SQL fragments, not values: pass NULL or a literal with its own
  // single quotes. The sender is wrapped in quotes here and must be JSON to be readable.
  auto message = [&](const std::string& id, int ms, const std::string& from,
                     const std::string& text, const std::string& html) {
    exec(conn(),
         "INSERT INTO message(message_id, thread_id, account_id, from_json, to_json, cc_json, "
         "bcc_json, date_ms, body_text, body_html, inline_attach_json, attach_json, labels_json, "
         "is_read, is_starred, importance) VALUES ('" +
             id + "', 't', 'a', '" + from + "', '[\"to@x\"]', '[]', '[]', " + std::to_string(ms) +
             ", " + text + ", " + html + ", '[]', '[]', '[]', 1, 0, 'normal')");
  };
  // Stored bodies carry no words: a refresh that writes nothing never reads the addresses,
  // so even an unreadable sender does not fail it.
  message("m2", 2, "{broken", "NULL", "'<br>'");
  // The body '<br>' reduces to no words, which counts as having no body, so under the default
  // empty-body choice the refresh succeeds without writing.
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", std::nullopt, RefreshFromRow::No));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_search_docsize"), 0);
  // A row it does write needs them: the sender's column is unreadable, nothing is written.
  auto refused =
      fts_refresh_thread_tx(conn(), "t", std::nullopt, RefreshFromRow::No, EmptyBody::Write);
  ASSERT_FALSE(refused);
  // Unreadable stored JSON is reported as Corrupt, not as a SQLite failure, and the message names
  // the table and column at fault.
  EXPECT_EQ(refused.error().kind, StoreError::Kind::Corrupt);
  EXPECT_NE(refused.error().display().find("message from_json"), std::string::npos);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_search_docsize"), 0);

  // Oldest first: a plain body, then an HTML-only one reduced to its words; every sender
  // and recipient in the address columns.
  exec(conn(),
       "UPDATE message SET from_json = '\"bo@x\"', body_html = '<p>late <b>word</b>' "
       "WHERE message_id = 'm2'");
  // m1 is inserted after m2 but carries the earlier date, so the phrase check below fails if
  // bodies are joined in insertion order.
  message("m1", 1, "\"cy@x\"", "'early text'", "NULL");
  ASSERT_TRUE(fts_refresh_thread_tx(conn(), "t", std::nullopt, RefreshFromRow::No));
  // A phrase matches only adjacent words in this order, so it has to span the end of m1's body and
  // the start of m2's.
  EXPECT_EQ(fts_matches(conn(), "body:\"early text late word\""), std::vector<std::string>{"t"});
  // bo and cy are the senders of the two messages. ann appears in neither, only among the thread's
  // participants, so those must reach the sender column too.
  EXPECT_EQ(fts_matches(conn(), "from_addr:bo AND from_addr:cy AND from_addr:ann AND to_addr:to"),
            std::vector<std::string>{"t"});
  // p and b are the tag names of m2's HTML and would match if the markup were indexed as text.
  EXPECT_EQ(fts_matches(conn(), "body:p OR body:b"), std::vector<std::string>{});
}

TEST(BatchBody, JoinsTheThreadsMessagesInOrder) {
  // Sets no date, so the order of the joined text can come only from the order of the rows.
  auto row = [](const char* thread, std::optional<std::string> text,
                std::optional<std::string> html) {
    MessageRow r;
    r.message.thread_id = core::ThreadId{thread};
    r.message.body_text = std::move(text);
    r.message.body_html = std::move(html);
    return r;
  };
  const std::vector<MessageRow> rows = {
      row("t1", "a b", std::nullopt),
      row("t9", "elsewhere", std::nullopt),  // another thread's text stays out
      row("t1", std::nullopt, "<p>Hi</p><p>there</p>"),
      row("t1", std::nullopt, std::nullopt),  // neither body: nothing added
      row("t1", "plain wins", "<p>over html</p>"),
  };
  // The first row gives "a b", the third "Hi there" and the last "plain wins". The last has both
  // bodies, and its HTML is ignored because plain text takes precedence.
  EXPECT_EQ(batch_thread_body(rows, "t1"), "a b Hi there plain wins");
  EXPECT_EQ(batch_thread_body(rows, "t2"), "");
}

// A tag separates words just as white space does, and runs of either collapse to one blank with
// none left at the ends. A ">" outside a tag also separates, and a "<" that is never closed drops
// the rest of the input.
TEST(BatchBody, HtmlIsReducedToWords) {
  struct Case {
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"x > y", "x y"},
      {"a<br>b", "a b"},
      {"  <div>\n one\t two </div>  ", "one two"},
      {"a<unclosed tag", "a"},
      {"\xC2\xA0word\xE2\x80\x83next", "word next"},  // Unicode spaces split too
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_words(c.html), c.want);
  }
}

TEST_F(FullText, TuningIsWrittenOnceAndLeavesWhatSearchesFind) {
  ASSERT_TRUE(tune_thread_search(conn()));
  struct Setting {
    const char* key;
    std::int64_t value;
  };
  for (const auto& c : std::vector<Setting>{{"automerge", 16},
                                            {"crisismerge", 64},
                                            {"pgsz", 3940},
                                            {"hashsize", 8388608},
                                            {"deletemerge", 50}}) {
    SCOPED_TRACE(c.key);
    // FTS5 keeps its persistent settings in this config table as k and v pairs, so the values are
    // read from the database itself and not from the connection.
    EXPECT_EQ(query_int(conn(), std::string("SELECT v FROM thread_search_config WHERE k = '") +
                                    c.key + "'"),
              c.value);
  }
  // A tuned index is left alone: opening a store must not write on every start.
  const auto changes = sqlite3_total_changes64(conn().raw());
  ASSERT_TRUE(tune_thread_search(conn()));
  // SQLite's total counts every row inserted, updated or deleted on this connection, so an
  // unchanged number means that the second call wrote nothing.
  EXPECT_EQ(sqlite3_total_changes64(conn().raw()), changes);

  // One commit per row, each row written twice: enough segments and tombstones for the
  // tuned merges to run.
  constexpr int kThreads = 120;
  for (int i = 0; i < kThreads; ++i) {
    const std::string id = "t" + std::to_string(i);
    thread(id, "a", i, "Subject " + id);
    // The second body replaces the first, which leaves a deleted entry for "draft" behind each
    // live one for "common".
    for (const char* body : {"draft words", "common word"}) {
      ASSERT_TRUE(fts_refresh_thread_tx(
          conn(), id, FtsDoc{"Subject " + id, std::string(body) + " w" + std::to_string(i % 7), ""},
          RefreshFromRow::No));
    }
  }
  // A special FTS5 command, not a row: it checks the index's internal consistency and raises an
  // error if it is damaged.
  exec(conn(), "INSERT INTO thread_search(thread_search) VALUES ('integrity-check')");
  EXPECT_EQ(fts_matches(conn(), "common").size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(fts_matches(conn(), "draft"), std::vector<std::string>{});
  // w3 goes to the threads 3, 10, 17 and so on up to 115, which makes 17, the same as 120 / 7
  // rounded down. Only w0 has one more, because 120 leaves a remainder of 1.
  EXPECT_EQ(fts_matches(conn(), "w3").size(), static_cast<std::size_t>(kThreads / 7));
  EXPECT_EQ(fts_matches(conn(), "subject:t42"), std::vector<std::string>{"t42"});
}

}  // namespace
}  // namespace orlin::store
