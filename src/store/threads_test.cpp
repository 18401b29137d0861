/*
 * Writes threads through `upsert_thread_tx` into a test database and checks the rows left in the
 * thread, membership, folder count and full-text tables. A typical case stores a first version
 * with Replace, sometimes damages or adds rows by SQL, then upserts a second version and reads the
 * result back. The fixture's helper also runs the store-wide invariant check after the upserts
 * made through it. Table-driven tests open a separate database per case, so the stored side is
 * exactly what the case wrote.
 */
#include "store/threads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/counts.h"
#include "store/mail_test_support.h"
#include "store/messages.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::BatchMessage;
using testing::BatchThread;
using testing::counts_of;
using testing::exec;
using testing::fts_matches;
using testing::invariant_violations;
using testing::MailDb;
using testing::query_int;
using testing::query_text;

// Renders the participants with the same function the upsert uses to compare against the stored
// row, so a repeat write with an unchanged subject and no body can be recognised as current. A
// missing subject becomes the empty string, as it does on the stored side.
FtsDoc doc_of(const ThreadRow& row, std::string body = "") {
  return FtsDoc{row.header.subject.value_or(""), std::move(body),
                participants_text(row.header.participants)};
}

class ThreadRows : public ::testing::Test {
 protected:
  // Leaves `fts` at its default, so the full-text row is handled inside the call. Failures are
  // recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
  // test then goes on with a default result whose `created` is false.
  ThreadUpserted upsert(const ThreadRow& row, LabelMerge merge, std::string body = "") {
    auto r = upsert_thread_tx(db_.conn(), row, doc_of(row, std::move(body)), merge);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    // Checked after the write, not before it: a test may plant inconsistent rows first and rely on
    // the upsert to put them right.
    EXPECT_EQ(invariant_violations(db_.conn()), std::vector<std::string>{});
    return r ? *r : ThreadUpserted{};
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

// A delete followed by an insert would cascade to the message, reference and membership rows and
// could change the rowid the full-text row lives at. The second upsert brings no body, so finding
// "alpha" under the new subject shows that the body was read back from the stored message.
TEST_F(ThreadRows, AThreadIsUpdatedInPlaceWithEverythingHangingOffIt) {
  auto first = upsert(BatchThread("t").row(), LabelMerge::Replace, "alpha");
  EXPECT_TRUE(first.created);
  ASSERT_TRUE(
      upsert_message_tx(conn(), BatchMessage("m", "t").header("<h@x>").text("alpha").row()));
  const auto rowid = query_int(conn(), "SELECT rowid FROM thread");
  auto again = upsert(BatchThread("t").at(2000).subject("Renamed").row(), LabelMerge::Replace);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(query_int(conn(), "SELECT rowid FROM thread"), rowid);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM message"), 1);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_reference"), 1);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_label"), 1);
  // The row was rewritten with the new subject and the stored body.
  EXPECT_EQ(fts_matches(conn(), "subject:renamed AND alpha"), std::vector<std::string>{"t"});
}

TEST_F(ThreadRows, AThreadNewToTheStoreReplacesMembershipRowsLeftWithoutIt) {
  // Rows written by a connection without foreign keys may outlive their thread.
  exec(conn(),
       "PRAGMA foreign_keys = OFF; INSERT INTO thread_label VALUES ('acct', 'spam', 't', 5), "
       "('acct', 'inbox', 't', 5); PRAGMA foreign_keys = ON");
  EXPECT_TRUE(upsert(BatchThread("t").at(2000).row(), LabelMerge::Replace).created);
  EXPECT_EQ(query_text(conn(),
                       "SELECT group_concat(folder || '@' || last_message_at_ms) FROM thread_label "
                       "WHERE thread_id = 't'"),
            "inbox@2000");
  // With no thread row there is no prior facet, so the leftover memberships are not subtracted
  // from the counts: the thread is added once, giving 1 thread and 0 unread.
  EXPECT_EQ(counts_of(conn(), "acct"), "inbox:1/0");
}

// Merging keeps the stored order and appends what is new: stored inbox with incoming archive and
// inbox gives inbox, archive, the repeated inbox being skipped. The home folder is ranked
// separately, so archive then sent keeps that label order while sent becomes the home. Custom
// names compare by exact case, which is why "Work" and "work" both stay.
TEST_F(ThreadRows, LabelsAreReplacedOrMerged) {
  const FolderRole work = FolderRole::custom("Work");
  struct Case {
    const char* name;
    std::vector<FolderRole> stored;
    std::vector<FolderRole> incoming;
    std::string primary;  // what the producer chose (used only when replacing)
    LabelMerge merge;
    std::string labels_json;
    std::string primary_folder;
  };
  const std::vector<Case> cases = {
      {"replace",
       {K::Inbox, K::Archive},
       {K::Trash},
       "archive",
       LabelMerge::Replace,
       R"(["trash"])",
       "archive"},
      {"merge keeps inbox first",
       {K::Inbox},
       {K::Archive, K::Inbox},
       "",
       LabelMerge::Merge,
       R"(["inbox","archive"])",
       "inbox"},
      {"merge ranks sent above archive",
       {K::Archive},
       {K::Sent},
       "",
       LabelMerge::Merge,
       R"(["archive","sent"])",
       "sent"},
      {"merge of nothing", {}, {}, "", LabelMerge::Merge, "[]", "inbox"},
      {"merge of customs",
       {work},
       {FolderRole::custom("work")},
       "",
       LabelMerge::Merge,
       R"([{"custom":"Work"},{"custom":"work"}])",
       "Work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailDb db;
    auto stored = BatchThread("t").labels(c.stored).row();
    ASSERT_TRUE(upsert_thread_tx(db.conn(), stored, doc_of(stored), LabelMerge::Replace));
    auto incoming = BatchThread("t").labels(c.incoming).row();
    // Replace takes this value as the starting home folder, even "archive" beside the single label
    // trash. In the merge cases it is ignored and the home is computed from the merged labels.
    incoming.primary_folder = c.primary;
    ASSERT_TRUE(upsert_thread_tx(db.conn(), incoming, doc_of(incoming), c.merge));
    EXPECT_EQ(query_text(db.conn(), "SELECT labels_json FROM thread"), c.labels_json);
    EXPECT_EQ(query_text(db.conn(), "SELECT primary_folder FROM thread"), c.primary_folder);
    EXPECT_EQ(invariant_violations(db.conn()), std::vector<std::string>{});
  }
}

// The failed parse leaves the label list empty instead of failing the write, so the merge starts
// from nothing and ends with sent alone. The default inbox label from the first write is not
// recovered from the membership rows.
TEST_F(ThreadRows, UnreadableStoredLabelsGiveWayToTheIncomingOnes) {
  upsert(BatchThread("t").row(), LabelMerge::Replace);
  exec(conn(), "UPDATE thread SET labels_json = 'garbage'");
  upsert(BatchThread("t").labels({K::Sent}).row(), LabelMerge::Merge);
  EXPECT_EQ(query_text(conn(), "SELECT labels_json || ' ' || primary_folder FROM thread"),
            R"(["sent"] sent)");
}

TEST_F(ThreadRows, TheNewerFacetWinsAMerge) {
  struct Case {
    const char* name;
    std::int64_t stored_ms, incoming_ms;
    std::vector<core::EmailAddress> stored_from, incoming_from;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"stored is newer", 2000, 1000, {{std::nullopt, "a@x"}}, {{std::nullopt, "a@x"}}, true},
      {"incoming is newer", 1000, 2000, {{std::nullopt, "a@x"}}, {{std::nullopt, "b@x"}}, false},
      {"same time, same sender modulo case and spaces",
       1000,
       1000,
       {{"A", " Ann@X.org "}},
       {{std::nullopt, "ann@x.org"}},
       false},
      {"same time, other sender",
       1000,
       1000,
       {{std::nullopt, "a@x"}},
       {{std::nullopt, "b@x"}},
       true},
      {"same time, only the incoming has participants",
       1000,
       1000,
       {},
       {{std::nullopt, "b@x"}},
       true},
      {"same time, nobody", 1000, 1000, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailDb db;
    auto stored = BatchThread("t").at(c.stored_ms).subject("Old").participants(c.stored_from).row();
    stored.header.snippet = "old snippet";
    stored.header.importance = core::MessageImportance::Low;
    ASSERT_TRUE(upsert_thread_tx(db.conn(), stored, doc_of(stored), LabelMerge::Replace));
    auto incoming = BatchThread("t")
                        .labels({K::Archive})
                        .at(c.incoming_ms)
                        .counts(4, 2)
                        .subject("New")
                        .participants(c.incoming_from)
                        .row();
    // The non-empty body forces the full-text row to be rewritten even when the stored facet
    // stays, so the index has to combine the stored subject with the incoming body.
    auto r =
        upsert_thread_tx(db.conn(), incoming, doc_of(incoming, "fresh body"), LabelMerge::Merge);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kept_stored_facet, c.kept);
    const std::string facet = query_text(
        db.conn(),
        "SELECT subject || '|' || COALESCE(snippet, 'NULL') || '|' || importance || '|' || "
        "last_message_at_ms FROM thread");
    const std::int64_t shown = c.kept ? c.stored_ms : c.incoming_ms;
    // The facet moves as a unit: when the incoming one wins, its missing snippet is written as
    // NULL and "old snippet" is not carried over.
    EXPECT_EQ(facet, c.kept ? "Old|old snippet|low|" + std::to_string(shown)
                            : "New|NULL|normal|" + std::to_string(shown))
        << facet;
    // Labels and counts always come from the batch.
    EXPECT_EQ(query_text(db.conn(),
                         "SELECT message_count || '/' || unread_count || ' ' || "
                         "labels_json FROM thread"),
              R"(4/2 ["inbox","archive"])");
    // One row is enough to look at, because inbox and archive are both given the time of the
    // winning facet, not that of the batch: 2000 when stored 2000 meets incoming 1000.
    EXPECT_EQ(query_int(db.conn(), "SELECT last_message_at_ms FROM thread_label LIMIT 1"), shown);
    // The index shows what the row shows, with the batch's body.
    EXPECT_EQ(fts_matches(db.conn(), c.kept ? "subject:old AND fresh" : "subject:new AND fresh"),
              std::vector<std::string>{"t"});
  }
}

// Both rows use the builder's default time, which makes `outranks` go on to parse the stored
// participants. With a later incoming time it would return before reading them.
TEST_F(ThreadRows, EqualTimesWithUnreadableStoredParticipantsFail) {
  upsert(BatchThread("t").row(), LabelMerge::Replace);
  exec(conn(), "UPDATE thread SET participants_json = '{'");
  auto row = BatchThread("t").row();
  auto r = upsert_thread_tx(conn(), row, doc_of(row), LabelMerge::Merge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
  // `rfind` from position 0 is a prefix test, so the parser's own wording after the colon is left
  // open.
  EXPECT_EQ(r.error().text.rfind("thread t: unparseable participants_json: ", 0), 0u);
}

TEST_F(ThreadRows, FullTextRowWithoutABody) {
  // A new thread without any body still gets its row; an existing one keeps its row when
  // neither the batch nor the store has a body.
  upsert(BatchThread("t").subject("Lunch").row(), LabelMerge::Replace);
  // The body is empty, but a thread without a prior facet is indexed anyway; otherwise its subject
  // could not be searched before a message arrives.
  EXPECT_EQ(fts_matches(conn(), "lunch"), std::vector<std::string>{"t"});
  upsert(BatchThread("t").subject("Dinner").row(), LabelMerge::Replace);
  // The changed subject makes the index row count as outdated, yet with no body on either side and
  // a prior facet present the replacement is skipped, so the old words stay searchable.
  EXPECT_EQ(fts_matches(conn(), "lunch"), std::vector<std::string>{"t"});
  EXPECT_EQ(fts_matches(conn(), "dinner"), std::vector<std::string>{});
  // The deferred write leaves the row to the caller.
  auto row = BatchThread("u").subject("Later").row();
  ASSERT_TRUE(upsert_thread_tx(conn(), row, doc_of(row), LabelMerge::Replace, FtsWrite::Deferred));
  EXPECT_EQ(fts_matches(conn(), "later"), std::vector<std::string>{});
}

TEST_F(ThreadRows, StoredAttachmentsRaiseTheFlagAndCountsFollowStoredMessages) {
  upsert(BatchThread("t").counts(1, 0).row(), LabelMerge::Replace);
  ASSERT_TRUE(upsert_message_tx(conn(), BatchMessage("a", "t").attachment("x.pdf").row()));
  ASSERT_TRUE(upsert_message_tx(conn(), BatchMessage("b", "t").at(1001).row()));
  upsert(BatchThread("t").counts(1, 0).row(), LabelMerge::Replace);
  // Two stored unread messages: the count rises to 2; the provider's unread 0 is raised to
  // the stored 2 (every message is stored; the higher count is kept).
  EXPECT_EQ(query_text(conn(),
                       "SELECT message_count || '/' || unread_count || '/' || "
                       "has_attachment FROM thread"),
            "2/2/1");
  // Folder counts are in threads, so two unread messages make one unread thread. The header's
  // unread 0 enters the count transition as read; the later reconcile against stored messages is
  // what turns it to 1.
  EXPECT_EQ(counts_of(conn(), "acct"), "inbox:1/1");
}

TEST(ThreadAttachmentFlag, IsRaisedOnlyByAStoredAttachmentOfTheThread) {
  // Bodies long enough to spill the rows onto overflow pages, as real messages do.
  const std::string body(20000, 'b');
  struct Case {
    const char* name;
    bool header_flag;
    std::vector<BatchMessage> messages;  // of thread "t" unless placed elsewhere
    const char* edit;                    // run after the messages are stored, when set
    std::int64_t want;
  };
  // The cases cover each condition of the EXISTS query: "z" shares the account but not the thread,
  // and an emptied list is excluded by the comparison with ''. With the header flag set, the
  // update matches no row and the 1 stays.
  const Case cases[] = {
      {"no message has attachments",
       false,
       {BatchMessage("a", "t").text(body), BatchMessage("b", "t").at(1001).text(body)},
       nullptr,
       0},
      {"the last of several messages has one",
       false,
       {BatchMessage("a", "t").text(body), BatchMessage("b", "t").at(1001).text(body),
        BatchMessage("c", "t").at(1002).text(body).attachment("x.pdf")},
       nullptr,
       1},
      {"only another thread's message has one",
       false,
       {BatchMessage("a", "t").text(body), BatchMessage("z", "u").text(body).attachment("x.pdf")},
       nullptr,
       0},
      {"an empty list text counts as none",
       false,
       {BatchMessage("a", "t").text(body).attachment("x.pdf")},
       "UPDATE message SET attach_json = ''",
       0},
      {"the header's own flag is not lowered",
       true,
       {BatchMessage("a", "t").text(body)},
       nullptr,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailDb db;
    // Both threads go in before any message, since message rows refer to their thread by foreign
    // key.
    for (const char* id : {"t", "u"}) {
      ASSERT_TRUE(
          upsert_thread_tx(db.conn(), BatchThread(id).row(), FtsDoc{}, LabelMerge::Replace));
    }
    for (const auto& m : c.messages) ASSERT_TRUE(upsert_message_tx(db.conn(), m.row()));
    if (c.edit) exec(db.conn(), c.edit);
    // Storing messages may already have raised the flag; clearing it means a 1 found below was set
    // by the final upsert.
    exec(db.conn(), "UPDATE thread SET has_attachment = 0");
    BatchThread header("t");
    if (c.header_flag) header.with_attachment();
    const auto row = header.row();
    ASSERT_TRUE(upsert_thread_tx(db.conn(), row, doc_of(row), LabelMerge::Replace));
    EXPECT_EQ(query_int(db.conn(), "SELECT has_attachment FROM thread WHERE thread_id = 't'"),
              c.want);
  }
}

}  // namespace
}  // namespace orlin::store
