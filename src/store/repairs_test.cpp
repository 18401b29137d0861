/*
 * Checks both thread repairs against a real database, with rows written by raw SQL so that threads
 * can start out disagreeing with their messages. The fixture's thread and message helpers create
 * that state, the tests run the repairs, and queries then compare the thread, label and full-text
 * tables. The recency tests also follow user_version, which starts at 1 here and must reach 2 only
 * on the step that finds the end.
 */
#include "store/repairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cursors.h"
#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::fts_matches;
using testing::MailDb;
using testing::query_column;
using testing::query_int;
using testing::query_text;

// GoogleTest builds a new fixture object for each test, so every test starts with its own MailDb
// and no repair marker carries over.
class Repairs : public ::testing::Test {
 protected:
  // Writes the thread, its inbox label and its index row with matching times and "old" text, so
  // any value a repair changes stands out. The INSERTs name no columns and so depend on the column
  // order of the tables.
  void thread(const std::string& id, std::int64_t last_ms) {
    exec(conn(), "INSERT INTO thread VALUES ('" + id +
                     "', 'acct', 'Old subject', NULL, '[{\"display_name\":null,\"email\":"
                     "\"old@x\"}]', 1, 0, 0, '[\"inbox\"]', 'inbox', " +
                     std::to_string(last_ms) +
                     ", 'normal');"
                     "INSERT INTO thread_label VALUES ('acct', 'inbox', '" +
                     id + "', " + std::to_string(last_ms) + ");");
    // The index row takes the thread's rowid, which is how the two are joined.
    exec(conn(),
         "INSERT INTO thread_search(rowid, subject, body, participants) SELECT rowid, "
         "subject, 'old body', 'old@x' FROM thread WHERE thread_id = '" +
             id + "'");
  }
  // A null subject or body is stored as SQL NULL. The thread row is not updated, which is what
  // makes a thread stale. Text is spliced into quoted literals, so arguments must not contain a
  // single quote.
  void message(const std::string& id, const std::string& thread, std::int64_t date,
               const std::string& from_json, const char* subject, const char* body) {
    exec(conn(),
         "INSERT INTO message(message_id, thread_id, account_id, subject, from_json, "
         "to_json, cc_json, bcc_json, date_ms, body_text, inline_attach_json, "
         "attach_json, labels_json, is_read, is_starred, importance) VALUES ('" +
             id + "', '" + thread + "', 'acct', " +
             (subject ? "'" + std::string(subject) + "'" : "NULL") + ", '" + from_json +
             "', '[]', '[]', '[]', " + std::to_string(date) + ", " +
             (body ? "'" + std::string(body) + "'" : "NULL") +
             ", '[]', '[]', '[]', 1, 0, 'normal')");
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(Repairs, AttachmentFlagsAreRaisedOnlyForRealAttachments) {
  thread("with", 1);
  thread("empty", 1);
  message("a", "with", 1, "\"a@x\"", "s", nullptr);
  message("b", "empty", 1, "\"a@x\"", "s", nullptr);
  // Only message "a" gets a real attachment; "b" keeps '[]', which must not count as one.
  exec(
      conn(),
      R"(UPDATE message SET attach_json = '[{"attachment_id":"1","filename":"f","mime_type":"t","size_bytes":1,"content_id":null}]' WHERE message_id = 'a')");
  EXPECT_EQ(*repair_thread_attachment_flags_on(conn()), 1u);
  EXPECT_EQ(query_column(conn(), "SELECT thread_id FROM thread WHERE has_attachment = 1"),
            std::vector<std::string>{"with"});
}

// The repair reads every message with attachments, so it runs once per file: its marker
// commits with it, later calls change nothing, and the marker is no mailbox of any account.
TEST_F(Repairs, AttachmentFlagRepairRunsOncePerFile) {
  thread("with", 1);
  message("a", "with", 1, "\"a@x\"", "s", nullptr);
  exec(conn(), R"(UPDATE message SET attach_json = '[{"filename":"f"}]' WHERE message_id = 'a')");
  ASSERT_EQ(*repair_thread_attachment_flags_on(conn()), 1u);

  // Clears the flag so that a second run would have something to repair. The 0 returned below,
  // with the flag still 0, shows that the marker stopped it.
  exec(conn(), "UPDATE thread SET has_attachment = 0");
  EXPECT_EQ(*repair_thread_attachment_flags_on(conn()), 0u);
  EXPECT_EQ(query_int(conn(), "SELECT has_attachment FROM thread"), 0);
  EXPECT_EQ(*list_cursor_mailboxes_on(conn(), ""), std::vector<std::string>{});
  // The early return for an existing marker must close its transaction too.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Repairs, RecencyMovesStaleThreadsForwardInBatches) {
  // Five cases follow, in rowid order. "stale" must take the sender and subject of m2 at 5000, not
  // of m1 at 900. "blank-subject" has a newer message with nothing usable in its subject or
  // address. "gml/t" is excluded by its prefix, "current" is already newer than its message, and
  // "empty" has no message.
  thread("stale", 1000);
  message("m1", "stale", 900, R"({"display_name":"Ann","email":"ann@x"})", "Early", "early");
  message("m2", "stale", 5000, R"({"display_name":"Bo","email":"bo@x"})", "Latest news", "fresh");
  thread("blank-subject", 1000);
  message("m3", "blank-subject", 5000, R"({"display_name":null,"email":"  "})", "   ", nullptr);
  thread("gml/t", 1000);
  message("gml/m", "gml/t", 5000, "\"g@x\"", "G", "g");
  thread("current", 9000);
  message("m4", "current", 5000, "\"c@x\"", "C", "c");
  thread("empty", 1000);

  EXPECT_TRUE(*thread_recency_repair_pending_on(conn()));
  // An empty position starts at the first thread, and the loop ends when a step returns no
  // position.
  std::optional<std::int64_t> after;
  std::uint64_t scanned = 0, repaired = 0;
  int steps = 0;
  do {
    auto step = repair_thread_recency_step_on(conn(), after, 0);  // 0 behaves as 1
    ASSERT_TRUE(step) << step.error().display();
    scanned += step->scanned;
    repaired += step->repaired;
    after = step->next_after_rowid;
    ++steps;
  } while (after);
  EXPECT_EQ(steps, 6);  // five single-row batches and a last one that reads nothing
  EXPECT_EQ(scanned, 5u);
  // Only "stale" and "blank-subject" are repaired; the other three are scanned and skipped.
  EXPECT_EQ(repaired, 2u);
  EXPECT_FALSE(*thread_recency_repair_pending_on(conn()));
  EXPECT_EQ(query_int(conn(), "PRAGMA user_version"), 2);

  // The blank sender turns the participants into an empty list, while the blank subject leaves
  // "Old subject" in place.
  EXPECT_EQ(query_column(conn(),
                         "SELECT thread_id || '|' || subject || '|' || last_message_at_ms "
                         "|| '|' || participants_json FROM thread ORDER BY rowid"),
            (std::vector<std::string>{
                R"(stale|Latest news|5000|[{"display_name":"Bo","email":"bo@x"}])",
                R"(blank-subject|Old subject|5000|[])",
                R"(gml/t|Old subject|1000|[{"display_name":null,"email":"old@x"}])",
                R"(current|Old subject|9000|[{"display_name":null,"email":"old@x"}])",
                R"(empty|Old subject|1000|[{"display_name":null,"email":"old@x"}])"}));
  // The label rows hold their own copy of the time, so they must move together with the threads.
  EXPECT_EQ(query_column(conn(),
                         "SELECT thread_id || ' ' || last_message_at_ms FROM "
                         "thread_label ORDER BY thread_id"),
            (std::vector<std::string>{"blank-subject 5000", "current 9000", "empty 1000",
                                      "gml/t 1000", "stale 5000"}));
  // The repaired thread's row was rewritten from the row and the stored bodies; the one
  // without any body kept its old row.
  EXPECT_EQ(fts_matches(conn(), "subject:latest AND early AND fresh AND participants:bo"),
            std::vector<std::string>{"stale"});
  // "stale" is absent because its subject, body and participants were all replaced in the index.
  EXPECT_EQ(fts_matches(conn(), "old"),
            (std::vector<std::string>{"blank-subject", "current", "empty", "gml/t"}));
}

TEST_F(Repairs, MarkerBoundariesAndFailures) {
  for (int i = 0; i < 5; ++i) thread("t" + std::to_string(i), 1);
  // Five threads with a batch of 5 fill the step exactly, so it must return the last rowid and
  // leave the version at 1.
  auto first = repair_thread_recency_step_on(conn(), std::nullopt, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_after_rowid, query_int(conn(), "SELECT max(rowid) FROM thread"));
  EXPECT_EQ(query_int(conn(), "PRAGMA user_version"), 1);
  auto second = repair_thread_recency_step_on(conn(), first->next_after_rowid, 5);
  ASSERT_TRUE(second);
  // The step after the last row reads nothing, so it equals a default step: no rows scanned, none
  // repaired, no position.
  EXPECT_EQ(*second, RecencyRepairStep{});
  EXPECT_EQ(query_int(conn(), "PRAGMA user_version"), 2);
  // A later marker is left as it is.
  exec(conn(), "PRAGMA user_version = 3");
  EXPECT_FALSE(*thread_recency_repair_pending_on(conn()));
  // Five rows are fewer than 100, so this step does reach the code that sets the version, and must
  // still leave 3 alone.
  ASSERT_TRUE(repair_thread_recency_step_on(conn(), std::nullopt, 100));
  EXPECT_EQ(query_int(conn(), "PRAGMA user_version"), 3);

  // An unreadable sender fails the step and keeps everything.
  exec(conn(), "PRAGMA user_version = 1");
  // Date 50 is newer than the thread's time of 1, so the repair gets as far as reading the sender,
  // where "{" fails to parse.
  message("bad", "t0", 50, "{", "s", "b");
  auto failed = repair_thread_recency_step_on(conn(), std::nullopt, 100);
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 makes this a prefix test, so the parser's own wording
  // after it is left open.
  EXPECT_EQ(failed.error().text.rfind("thread t0: unparseable message from_json: ", 0), 0u);
  EXPECT_EQ(query_int(conn(), "SELECT last_message_at_ms FROM thread WHERE thread_id = 't0'"), 1);
  // The version stays at 1, so the repair still counts as pending after the failure.
  EXPECT_EQ(query_int(conn(), "PRAGMA user_version"), 1);
}

}  // namespace
}  // namespace orlin::store
