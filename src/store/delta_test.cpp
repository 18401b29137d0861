/*
 * Drives apply_delta_on against a test database and compares what it leaves behind: mail rows,
 * folder counts, full-text index and cursor. The delta builders choose a cursor kind, which
 * decides how labels merge and what removing a thread means, and the tests fill in the rows.
 * Batches that must succeed mostly go through apply_ok, which also checks the store's invariants,
 * while failing batches and those whose result is examined go through apply. Table-driven tests
 * rebuild the database for each case with start_over; the atomicity test does not, since a batch
 * that failed must leave nothing for the next case to trip on. The index helpers further down turn
 * the full-text tables into comparable text, so that two ways of writing the same mail can be held
 * against each other.
 */
#include "store/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/counts.h"
#include "store/cursors.h"
#include "store/fts.h"
#include "store/imap_index.h"
#include "store/mail_test_support.h"
#include "store/migrations.h"
#include "store/search_match.h"
#include "store/sql.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::BatchMessage;
using testing::BatchThread;
using testing::counts_of;
using testing::exec;
using testing::fts_matches;
using testing::gmail_cursor;
using testing::imap_cursor;
using testing::invariant_violations;
using testing::mail_snapshot;
using testing::MailDb;
using testing::query_int;
using testing::query_text;

using Docs = std::vector<std::pair<core::ThreadId, FtsDoc>>;

// The members are public because seed, a free function, calls apply_ok from outside the class.
class ApplyDelta : public ::testing::Test {
 public:
  // Hands back the raw result, for tests that expect a failure or read DeltaApplied. The default
  // learner is an empty function, which apply_delta_on takes as no contact learning.
  StoreResult<DeltaApplied> apply(const StoreDelta& d, const Docs& docs = {},
                                  const ContactLearner& learn = {}) {
    return apply_delta_on(conn(), d, docs, learn);
  }
  // A fatal assertion in here ends only this helper, not the test that called it, so the test goes
  // on with whatever is stored. The invariant check after each batch catches derived rows that
  // drifted even where the test looks at something else.
  void apply_ok(const StoreDelta& d, const Docs& docs = {}) {
    auto r = apply(d, docs);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
  }
  Connection& conn() { return db_->conn(); }
  // The new database is built before the old one is released. A reference got from conn() earlier
  // dangles afterwards, which is why the tests call conn() anew each time, also inside their
  // lambdas.
  void start_over() { db_ = std::make_unique<MailDb>(); }
  std::unique_ptr<MailDb> db_ = std::make_unique<MailDb>();
};

// Without a role the batch is not folder-scoped, so a thread it removes is deleted outright; with
// one, the thread only loses that label and stays while it has others.
StoreDelta imap_delta(std::string mailbox, std::optional<FolderRole> role = std::nullopt) {
  StoreDelta d;
  d.account_id = "acct";
  // Copied rather than moved, because the cursor below still needs the name.
  d.mailbox = mailbox;
  d.label_role = std::move(role);
  d.cursor = imap_cursor(std::move(mailbox));
  return d;
}

// Only the cursor differs from an IMAP batch, and that is enough: apply_delta_on looks at which
// alternative the cursor holds to keep a conversation reported gone from a folder whose label it
// does not carry.
StoreDelta graph_delta(std::string mailbox, FolderRole role) {
  StoreDelta d = imap_delta(mailbox, std::move(role));
  // The mailbox can be moved here because imap_delta was given its own copy above.
  d.cursor = core::sync_cursor::Graph{"https://graph.example/delta", std::move(mailbox), false};
  return d;
}

// No label role is set, and one would change nothing: a Gmail cursor alone turns folder scoping
// off and makes a header's labels replace the stored ones.
StoreDelta gmail_delta() {
  StoreDelta d;
  d.account_id = "acct";
  d.mailbox = "INBOX";
  d.cursor = gmail_cursor();
  return d;
}

// A committed store with two threads in the inbox, one of them also labelled Work.
void seed(ApplyDelta& t, StoreDelta base) {
  // t1 counts two messages, one unread, to match m1 (unread) and m2 (read) below; t2 carries the
  // builder's default inbox label and one read message. Folder counts are in threads, total then
  // unread, so the seeded store reads Work:1/1 inbox:2/1.
  base.threads = {
      BatchThread("t1").labels({K::Inbox, FolderRole::custom("Work")}).at(1000).counts(2, 1).row(),
      BatchThread("t2").at(2000).row()};
  base.messages = {BatchMessage("m1", "t1").text("first body").row(),
                   BatchMessage("m2", "t1").text("second body").at(1000).read().row(),
                   BatchMessage("m3", "t2").text("third body").read().row()};
  t.apply_ok(base);
}

// Each case makes a different step of one large batch fail and expects the snapshot taken
// beforehand, unchanged. There is no start_over between the cases, so anything a failed batch left
// behind would also show in the next comparison.
TEST_F(ApplyDelta, ABatchIsStoredWholeOrNotAtAll) {
  seed(*this, imap_delta("INBOX"));
  const std::string before = mail_snapshot(conn());

  // The failing batch touches every step: removals, new and changed threads, messages,
  // message removals and the cursor.
  auto failing = [] {
    StoreDelta d = imap_delta("INBOX", FolderRole(K::Inbox));
    // t2 has no label but inbox, so the scoped removal finds nothing left and deletes it. The
    // batch writes nothing to t2, so this happens after the messages are stored and is already
    // done when the later steps fail.
    d.removed_thread_ids = {core::ThreadId{"t2"}};
    d.threads = {BatchThread("t1").labels({K::Inbox}).at(3000).counts(1, 0).row(),
                 BatchThread("t3").labels({K::Sent}).at(3000).row()};
    // The removals in this batch keep its rows in the given order, so the learner sees m4, m5 and
    // then m1. A failure at the third call therefore comes after three messages were written in
    // the transaction.
    d.messages = {BatchMessage("m4", "t3").text("fourth body").row(),
                  BatchMessage("m5", "t3").text("fifth body").row(),
                  BatchMessage("m1", "t1").text("first body").read().row()};
    // m2 is stored by seed, so the trigger that refuses its deletion really fires; an id the store
    // lacks would delete no row and the batch would go through.
    d.removed_message_ids = {core::MessageId{"m2"}};
    d.cursor = imap_cursor("INBOX", 99);
    // The mailbox's UID index, which must never name messages the store lacks nor lack
    // ones the cursor has passed.
    d.imap_index = core::SyncIndexRows{
        "INBOX", 7, {{4, core::json::Value("m4")}, {5, core::json::Value("m5")}}, {1}, 3};
    return d;
  };
  struct Case {
    const char* name;
    const char* trigger;  // a statement that makes one step fail; dropped afterwards
    int fail_at_message;  // the contact learner fails there (1-based)
  };
  // The cursor trigger watches updates because seed already stored a cursor for INBOX, while the
  // index trigger watches inserts because no index rows exist yet. The prefix '__imap_index/' is
  // 13 characters long, hence the substr length. The cursor is the last thing a batch writes, so
  // that case has to undo the work of every earlier step.
  const std::vector<Case> cases = {
      {"learning the first message's contacts fails", nullptr, 1},
      {"learning the third message's contacts fails", nullptr, 3},
      {"removing a deleted message fails",
       "CREATE TEMP TRIGGER inject BEFORE DELETE ON message WHEN OLD.message_id = 'm2' BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END",
       0},
      {"the cursor cannot be written",
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON engine_sync_cursor BEGIN SELECT "
       "RAISE(ABORT, 'injected'); END",
       0},
      {"the index rows cannot be written",
       "CREATE TEMP TRIGGER inject BEFORE INSERT ON engine_sync_cursor WHEN "
       "substr(NEW.mailbox, 1, 13) = '__imap_index/' BEGIN SELECT RAISE(ABORT, 'injected'); END",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A temp trigger belongs to this connection, the one the batch runs on. It is created after
    // the reference snapshot and outside the batch's transaction, so the rollback does not take it
    // away and it has to be dropped by hand.
    if (c.trigger) exec(conn(), c.trigger);
    int seen = 0;
    ContactLearner learn = [&](Connection&, const MessageRow&) -> StoreResult<bool> {
      // The count is raised before the comparison, so the first call sees 1 and a case with 0
      // never fails here.
      if (++seen == c.fail_at_message) return fail(StoreError::sqlite("injected"));
      return true;
    };
    auto r = apply(failing(), {}, learn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
    EXPECT_NE(r.error().text.find("injected"), std::string::npos) << r.error().text;
    // A transaction left open would swallow the DROP TRIGGER below and the cases that follow it.
    EXPECT_FALSE(conn().in_transaction());
    if (c.trigger) exec(conn(), "DROP TRIGGER inject");
    // Compared only after the trigger is dropped and always with the first snapshot, so the
    // failures cannot add up unnoticed from case to case.
    EXPECT_EQ(mail_snapshot(conn()), before);
  }
  // The same batch goes through once nothing fails, from the same cursor.
  auto ok = apply(failing());
  ASSERT_TRUE(ok) << ok.error().display();
  auto cursor = load_cursor_on(conn(), "acct", "INBOX");
  ASSERT_TRUE(cursor && *cursor);
  // The batch's own value, not the one seed stored: the cursor moved only with the attempt that
  // committed.
  EXPECT_EQ(std::get<core::sync_cursor::Imap>(**cursor).uid_next, 99u);
  auto index = imap_index_load_on(conn(), "acct");
  ASSERT_TRUE(index) << index.error().display();
  // The failed attempts left no index rows, so one mailbox is found, holding just the two UIDs
  // this batch upserted.
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ((*index)[0].mailbox, "INBOX");
  EXPECT_EQ((*index)[0].uid_validity, 7u);
  const std::vector<std::pair<std::uint32_t, ImapIndexEntry>> entries = {
      {4, ImapIndexEntry{core::json::Value("m4")}}, {5, ImapIndexEntry{core::json::Value("m5")}}};
  EXPECT_EQ((*index)[0].entries, entries);
}

// Removes t1, which is in inbox and Work, under different cursors and scopes. An empty t1_labels
// in a case means the thread must be gone with its messages and full-text row; otherwise it gives
// the labels that must remain.
TEST_F(ApplyDelta, RemovedThreadsFollowTheCursorKind) {
  struct Case {
    const char* name;
    StoreDelta delta;
    std::vector<std::string> threads_left;
    std::string t1_labels;
    std::string counts;
  };
  // Counts are threads per folder as total/unread. When t1 leaves the inbox it still counts as
  // unread in Work and only the read t2 is left in the inbox, giving Work:1/1 inbox:1/0. When it
  // leaves Work instead, the Work count vanishes and the inbox keeps both threads, one of them
  // unread: inbox:2/1.
  const std::vector<Case> cases = {
      {"gmail deletes", gmail_delta(), {"t2"}, "", "inbox:1/0"},
      {"imap inbox scope keeps Work",
       imap_delta("INBOX", FolderRole(K::Inbox)),
       {"t1", "t2"},
       R"([{"custom":"Work"}])",
       "Work:1/1 inbox:1/0"},
      {"imap Work scope keeps inbox",
       imap_delta("Work", FolderRole::custom("Work")),
       {"t1", "t2"},
       R"(["inbox"])",
       "inbox:2/1"},
      {"imap without a role deletes", imap_delta("INBOX"), {"t2"}, "", "inbox:1/0"},
      // Removed by another folder's pass (its message was threaded under another root): the
      // thread ended, it did not leave Archive.
      {"imap scope the thread is not in deletes",
       imap_delta("Archive", FolderRole(K::Archive)),
       {"t2"},
       "",
       "inbox:1/0"},
      {"graph inbox scope keeps Work",
       graph_delta("INBOX", FolderRole(K::Inbox)),
       {"t1", "t2"},
       R"([{"custom":"Work"}])",
       "Work:1/1 inbox:1/0"},
      // A Graph conversation is never threaded anew: gone from a folder it is not labelled
      // with, it keeps what it has.
      {"graph scope the thread is not in keeps it",
       graph_delta("Archive", FolderRole(K::Archive)),
       {"t1", "t2"},
       R"(["inbox",{"custom":"Work"}])",
       "Work:1/1 inbox:2/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    seed(*this, imap_delta("INBOX"));
    StoreDelta d = c.delta;
    // The second id has no row. Removing it must succeed and change nothing: a deletion finds no
    // thread and returns, and a Graph folder scope stops earlier, since a thread that is not
    // stored carries no label.
    d.removed_thread_ids = {core::ThreadId{"t1"}, core::ThreadId{"never-stored"}};
    apply_ok(d);
    EXPECT_EQ(testing::query_column(conn(), "SELECT thread_id FROM thread ORDER BY 1"),
              c.threads_left);
    if (!c.t1_labels.empty()) {
      EXPECT_EQ(query_text(conn(), "SELECT labels_json FROM thread WHERE thread_id = 't1'"),
                c.t1_labels);
    } else {
      EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM message WHERE thread_id = 't1'"), 0);
      EXPECT_EQ(fts_matches(conn(), "first"), std::vector<std::string>{});
    }
    EXPECT_EQ(counts_of(conn(), "acct"), c.counts);
  }
}

// Guards the order of steps in apply_delta_on. A removed thread that the batch does not write to
// goes only after the messages are stored; removed any earlier, it would take m1 with it by
// cascade and m1 would be written afresh.
TEST_F(ApplyDelta, AMessageARemovedThreadHeldMovesToTheThreadTheBatchGivesIt) {
  // An older root arrives: thread "old" is removed and its first message comes again under
  // "new" in the same batch. The message moves as it is stored; the rest of "old" goes.
  struct Case {
    const char* name;
    StoreDelta delta;
    std::vector<FolderRole> old_labels;
    std::vector<std::string> threads_left;
    std::string counts;
  };
  // The thread "other" is always in Work and "new" in the inbox, which gives Work:1/0 inbox:1/0.
  // Only in the last case does "old" survive, keeping its second label, so Work then counts two
  // threads.
  const std::vector<Case> cases = {
      {"gmail", gmail_delta(), {K::Inbox}, {"new", "other"}, "Work:1/0 inbox:1/0"},
      {"imap without a role",
       imap_delta("INBOX"),
       {K::Inbox},
       {"new", "other"},
       "Work:1/0 inbox:1/0"},
      {"imap inbox scope, nothing else holds the thread",
       imap_delta("INBOX", FolderRole(K::Inbox)),
       {K::Inbox},
       {"new", "other"},
       "Work:1/0 inbox:1/0"},
      {"imap inbox scope, the thread stays in Work",
       imap_delta("INBOX", FolderRole(K::Inbox)),
       {K::Inbox, FolderRole::custom("Work")},
       {"new", "old", "other"},
       "Work:2/0 inbox:1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // Starting from the case's own delta stores the earlier batches under the same cursor kind as
    // the batch being tested.
    StoreDelta first = c.delta;
    first.threads = {BatchThread("old").labels(c.old_labels).at(2000).counts(2, 0).row()};
    first.messages = {
        BatchMessage("m1", "old").header("<m1@x>").text("first body").at(1000).read().row(),
        BatchMessage("m2", "old").header("<m2@x>").text("second body").at(2000).read().row()};
    apply_ok(first);
    // A later row, so that a message written afresh would get another rowid.
    StoreDelta later = c.delta;
    later.threads = {BatchThread("other").labels({FolderRole::custom("Work")}).at(3000).row()};
    later.messages = {BatchMessage("m3", "other").text("third body").at(3000).read().row()};
    apply_ok(later);
    const std::int64_t m1_row =
        query_int(conn(), "SELECT rowid FROM message WHERE message_id = 'm1'");

    StoreDelta d = c.delta;
    // "old" is named neither by a thread row nor by a message of this batch, which is what puts
    // its removal after the writes. "m1" has left it by then, so at most "m2" is still there to go
    // with it.
    d.removed_thread_ids = {core::ThreadId{"old"}};
    d.threads = {BatchThread("new").at(1000).row()};
    d.messages = {
        BatchMessage("m1", "new").header("<m1@x>").text("first body").at(1000).read().row()};
    apply_ok(d);

    EXPECT_EQ(testing::query_column(conn(), "SELECT thread_id FROM thread ORDER BY 1"),
              c.threads_left);
    EXPECT_EQ(query_text(conn(), "SELECT thread_id FROM message WHERE message_id = 'm1'"), "new");
    // The same rowid shows that the row was updated in place. SQLite gives an inserted row a rowid
    // above the highest in use, and m3 already sits above m1, so a rewritten m1 could not get its
    // old number back.
    EXPECT_EQ(query_int(conn(), "SELECT rowid FROM message WHERE message_id = 'm1'"), m1_row);
    // The reference under this header has to follow the message, with no second entry left for
    // "old". Otherwise a later reply to the header could still be led to a thread the message has
    // left.
    EXPECT_EQ(
        testing::query_column(conn(),
                              "SELECT thread_id FROM thread_reference WHERE message_id_header = "
                              "'<m1@x>'"),
        std::vector<std::string>{"new"});
    EXPECT_EQ(fts_matches(conn(), "first"), std::vector<std::string>{"new"});
    EXPECT_EQ(counts_of(conn(), "acct"), c.counts);
    // Where "old" is gone, "m2" must have gone with it from both the table and the index. Where it
    // stays for Work, its full-text row must have been rebuilt from "m2" alone, since "first" is
    // found only under "new" above.
    if (std::find(c.threads_left.begin(), c.threads_left.end(), "old") == c.threads_left.end()) {
      EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM message WHERE message_id = 'm2'"), 0);
      EXPECT_EQ(fts_matches(conn(), "second"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(fts_matches(conn(), "second"), std::vector<std::string>{"old"});
    }
  }
}

TEST_F(ApplyDelta, AThreadLeftWithNoMessageGoesAndIsReported) {
  // What the server holds after each batch, against what the store keeps: a thread whose
  // last message was deleted, or moved under another thread by rethreading, is gone; one
  // that still holds or counts a message stays with its counts lowered. The batch reports
  // the threads it deleted so, and only those.
  struct Case {
    const char* name;
    std::vector<FolderRole> old_labels;
    // May exceed the number of messages in "stored": a thread that still counts a message the
    // store has not seen must not be deleted as empty.
    std::uint32_t old_count;          // the provider's count of "old"
    std::vector<std::string> stored;  // messages of "old" stored before
    StoreDelta delta;
    std::vector<std::string> threads_left;  // "id:message_count:labels"
    std::vector<std::string> emptied;
    std::string counts;
  };
  StoreDelta inbox = imap_delta("INBOX", FolderRole(K::Inbox));
  // The ids are taken by value so that each can be moved into the delta, while the shared base
  // delta is copied for each case.
  auto removing = [&](std::vector<std::string> ids) {
    StoreDelta d = inbox;
    for (auto& id : ids) d.removed_message_ids.push_back(core::MessageId{std::move(id)});
    return d;
  };
  // Rethreading brought an older root: "m1" is stored again under "new".
  auto rethreaded = [&](bool old_removed) {
    StoreDelta d = inbox;
    // In this variant the inbox scope takes the inbox label off "old", which stays for its archive
    // label. The loss of its last message is settled afterwards and deletes it, so it is still
    // reported as emptied although the scoped removal had kept it.
    if (old_removed) d.removed_thread_ids = {core::ThreadId{"old"}};
    // The header counts two messages while the batch brings one. The cases expect new:2, so
    // reconciling a thread must not lower its message count to what happens to be stored.
    d.threads = {BatchThread("new").labels({K::Inbox, K::Archive}).at(3000).counts(2, 0).row()};
    d.messages = {BatchMessage("m1", "new").text("first body").at(1000).read().row()};
    return d;
  };
  // The counted total decides. With a count of 2 and only m1 stored, deleting m1 leaves 2 - 1 = 1
  // and the thread stays; with a count of 1 it reaches 0 and the thread goes, whatever other
  // folders label it. Deleting m9, which was never stored, finds no row and so lowers nothing.
  const std::vector<Case> cases = {
      {"the only message deleted", {K::Inbox}, 1, {"m1"}, removing({"m1"}), {}, {"old"}, ""},
      {"the only message deleted, the thread labelled by another folder too",
       {K::Inbox, K::Archive},
       1,
       {"m1"},
       removing({"m1"}),
       {},
       {"old"},
       ""},
      {"one of two deleted",
       {K::Inbox},
       2,
       {"m1", "m2"},
       removing({"m1"}),
       {R"(old:1:["inbox"])"},
       {},
       "inbox:1/0"},
      {"the stored one deleted, another counted but not stored yet",
       {K::Inbox},
       2,
       {"m1"},
       removing({"m1"}),
       {R"(old:1:["inbox"])"},
       {},
       "inbox:1/0"},
      {"a message never stored deleted",
       {K::Inbox},
       1,
       {"m1"},
       removing({"m9"}),
       {R"(old:1:["inbox"])"},
       {},
       "inbox:1/0"},
      {"rethreading moved its only message",
       {K::Inbox, K::Archive},
       1,
       {"m1"},
       rethreaded(false),
       {R"(new:2:["inbox","archive"])"},
       {"old"},
       "archive:1/0 inbox:1/0"},
      {"rethreading moved its only message, the inbox's pass removed it",
       {K::Inbox, K::Archive},
       1,
       {"m1"},
       rethreaded(true),
       {R"(new:2:["inbox","archive"])"},
       {"old"},
       "archive:1/0 inbox:1/0"},
      {"rethreading moved one of its two messages",
       {K::Inbox, K::Archive},
       2,
       {"m1", "m2"},
       rethreaded(false),
       {R"(new:2:["inbox","archive"])", R"(old:1:["inbox","archive"])"},
       {},
       "archive:2/0 inbox:2/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    StoreDelta first = imap_delta("INBOX");
    first.threads = {BatchThread("old").labels(c.old_labels).at(2000).counts(c.old_count, 0).row()};
    for (const auto& id : c.stored) {
      first.messages.push_back(
          BatchMessage(id, "old").text(id == "m1" ? "first body" : "second body").read().row());
    }
    apply_ok(first);

    // Not apply_ok, because the result itself is examined; its invariant check is repeated below
    // by hand.
    auto applied = apply(c.delta);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
    EXPECT_EQ(applied->emptied_threads, c.emptied);
    EXPECT_EQ(testing::query_column(
                  conn(),
                  "SELECT thread_id || ':' || message_count || ':' || labels_json FROM thread "
                  "ORDER BY 1"),
              c.threads_left);
    EXPECT_EQ(counts_of(conn(), "acct"), c.counts);
    // Nothing of a deleted thread is left to list or to find.
    for (const auto& id : c.emptied) {
      // Membership rows left behind would keep a deleted thread in its folders' lists, even with
      // the thread row gone.
      EXPECT_EQ(
          query_int(conn(), "SELECT count(*) FROM thread_label WHERE thread_id = '" + id + "'"), 0);
    }
  }
}

TEST_F(ApplyDelta, AThreadReadWholeTakesTheFoldersItsMessagesAreIn) {
  // A Graph conversation listed by three folders' passes; then read whole, its messages in
  // only some of them. Labels it carries the read names keep their order; the others go.
  struct Case {
    const char* name;
    std::vector<FolderRole> read;  // the folders of the read's messages
    bool whole_labels;
    std::string labels;
    std::string counts;
  };
  const FolderRole proj = FolderRole::custom("AAMkProj");
  // The passes leave archive, inbox, AAMkProj in that order. A whole read naming AAMkProj and
  // inbox drops archive and keeps the stored order of the other two, not the read's. One naming
  // sent and archive keeps archive and appends sent. Without whole_labels the labels are merged,
  // so a read that names only inbox removes nothing.
  const std::vector<Case> cases = {
      {"a folder whose message went",
       {proj, FolderRole(K::Inbox)},
       true,
       R"(["inbox",{"custom":"AAMkProj"}])",
       "AAMkProj:1/1 inbox:1/1"},
      {"a folder the thread did not carry",
       {FolderRole(K::Sent), FolderRole(K::Archive)},
       true,
       R"(["archive","sent"])",
       "archive:1/1 sent:1/1"},
      {"a pass's view, which only adds",
       {FolderRole(K::Inbox)},
       false,
       R"(["archive","inbox",{"custom":"AAMkProj"}])",
       "AAMkProj:1/1 archive:1/1 inbox:1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // The order of the passes matters: each adds its own folder to the labels already stored, and
    // the expected JSON lists them in that order. The passes bring headers only, so no message
    // exists before the read.
    for (const auto& [mailbox, role] :
         std::vector<std::pair<std::string, FolderRole>>{{"AAMkArchive", FolderRole(K::Archive)},
                                                         {"INBOX", FolderRole(K::Inbox)},
                                                         {"AAMkProj", proj}}) {
      StoreDelta pass = graph_delta(mailbox, role);
      pass.threads = {BatchThread("gph/t").labels({role}).at(2000).counts(1, 1).row()};
      apply_ok(pass);
    }
    StoreDelta read = graph_delta("INBOX", FolderRole(K::Inbox));
    read.threads = {BatchThread("gph/t").labels(c.read).at(2000).counts(1, 1).row()};
    read.messages = {BatchMessage("gph/m", "gph/t").text("body").row()};
    // The two lists are independent. This one makes the stored messages and counts match the fetch
    // and is set in every case; whole_labels below makes the labels replace the stored folders,
    // which is the difference the cases are about.
    read.whole_threads = {core::ThreadId{"gph/t"}};
    if (c.whole_labels) read.whole_labels = {core::ThreadId{"gph/t"}};
    apply_ok(read);
    EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
    EXPECT_EQ(query_text(conn(), "SELECT labels_json FROM thread"), c.labels);
    EXPECT_EQ(counts_of(conn(), "acct"), c.counts);
  }
}

TEST_F(ApplyDelta, AThreadFetchedWholeKeepsExactlyItsFetchedMessages) {
  // The server's thread after a gap the store heard nothing of (a cursor that expired, a
  // message deleted before it was stored): a batch that brings the thread whole leaves the
  // store with exactly the fetched messages and counts to match; a row that is not the
  // provider's stays.
  struct Case {
    const char* name;
    StoreDelta delta;
    // Ends in a slash because the provider's messages are told apart by it: settling a whole
    // thread takes the part of the thread id up to and including the slash and removes only
    // unfetched messages that start with it. "local-d" does not, so it stays.
    std::string prefix;
    std::uint32_t count_before;
    std::vector<std::string> stored;   // before
    std::vector<std::string> fetched;  // the batch's messages of the thread
    bool whole;
    std::vector<std::string> left;  // stored after
    std::string counts;             // "message_count/unread_count"
  };
  // The Graph cursor is put in by hand over an IMAP delta, keeping the inbox role and the rest of
  // the batch as they are.
  StoreDelta graph = imap_delta("INBOX", FolderRole(K::Inbox));
  graph.cursor = core::sync_cursor::Graph{"link", "inbox", false};
  // The messages are all unread, so both numbers of a case are equal. With the draft, the header
  // says 1/1 but two rows are stored, and the counts must become 2/2. In the last case the thread
  // is not marked whole: gml/smu1 stays although it was not fetched, and the counts again follow
  // the two stored rows and not the header's single message.
  const std::vector<Case> cases = {
      {"a message deleted while the history had expired",
       gmail_delta(),
       "gml/",
       2,
       {"gml/smu1", "gml/smu2"},
       {"gml/smu2"},
       true,
       {"gml/smu2"},
       "1/1"},
      {"a deletion counted but never stored",
       graph,
       "gph/",
       3,
       {"gph/a", "gph/b"},
       {"gph/a", "gph/b"},
       true,
       {"gph/a", "gph/b"},
       "2/2"},
      {"a local draft beside the provider's messages",
       graph,
       "gph/",
       2,
       {"gph/a", "local-d"},
       {"gph/a"},
       true,
       {"gph/a", "local-d"},
       "2/2"},
      {"messages that are not the whole thread",
       gmail_delta(),
       "gml/",
       2,
       {"gml/smu1", "gml/smu2"},
       {"gml/smu2"},
       false,
       {"gml/smu1", "gml/smu2"},
       "2/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    const std::string t = c.prefix + "t";
    StoreDelta first = c.delta;
    first.threads = {BatchThread(t).at(2000).counts(c.count_before, c.count_before).row()};
    for (const auto& id : c.stored) first.messages.push_back(BatchMessage(id, t).text(id).row());
    apply_ok(first);

    StoreDelta d = c.delta;
    d.threads = {BatchThread(t)
                     .at(2000)
                     .counts(static_cast<std::uint32_t>(c.fetched.size()),
                             static_cast<std::uint32_t>(c.fetched.size()))
                     .row()};
    // The messages are rebuilt with the same id, thread and text as before, so a message fetched
    // again is recognised as the stored one.
    for (const auto& id : c.fetched) d.messages.push_back(BatchMessage(id, t).text(id).row());
    if (c.whole) d.whole_threads = {core::ThreadId{t}};
    auto applied = apply(d);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
    // Stale messages may be removed, yet in each case at least one fetched message remains, so the
    // thread never counts as emptied.
    EXPECT_EQ(applied->emptied_threads, std::vector<std::string>{});
    EXPECT_EQ(testing::query_column(conn(), "SELECT message_id FROM message ORDER BY 1"), c.left);
    EXPECT_EQ(query_text(conn(), "SELECT message_count || '/' || unread_count FROM thread"),
              c.counts);
    // The same in each case, because folder counts are in threads: one thread, unread while any of
    // its messages is.
    EXPECT_EQ(counts_of(conn(), "acct"), "inbox:1/1");
  }
}

TEST_F(ApplyDelta, ListedStatesReachTheStoredMessagesInTheBatchsTransaction) {
  // A pass lists t1's messages both read, one of them starred, and t2's marked unread and
  // starred, while t1's header counts more unread (a folder's listing counts only what it
  // lists).
  // The batch also writes m4, fetched after the listing, whose fetched state stands.
  seed(*this, imap_delta("INBOX"));
  StoreDelta d = graph_delta("INBOX", FolderRole(K::Inbox));
  // The header claims two unread messages. Since the listing marks both as read, t1 must end at
  // 2/0, so the header's higher number may not win over the stored states.
  d.threads = {BatchThread("t1").labels({K::Inbox}).at(1000).counts(2, 2).row(),
               BatchThread("t3").at(3000).row()};
  d.messages = {BatchMessage("m4", "t3").text("fourth body").read().row()};
  // The last two values of each entry are read and starred. m4 is written by this batch, so its
  // listed state is skipped; "gone" matches no stored row, so its update changes nothing and no
  // thread is reconciled for it.
  d.message_states = {{core::MessageId{"m1"}, core::ThreadId{"t1"}, true, false},
                      {core::MessageId{"m2"}, core::ThreadId{"t1"}, true, true},
                      {core::MessageId{"m3"}, core::ThreadId{"t2"}, false, true},
                      {core::MessageId{"m4"}, core::ThreadId{"t3"}, false, true},
                      {core::MessageId{"gone"}, core::ThreadId{"t1"}, false, false}};
  auto failing = d;
  // Seed left a cursor for INBOX, so writing it again is an update and fires the trigger. That is
  // the last step of the batch, so the listed states have already been written by then and must be
  // rolled back with the rest.
  exec(conn(),
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON engine_sync_cursor BEGIN SELECT "
       "RAISE(ABORT, 'injected'); END");
  const std::string before = mail_snapshot(conn());
  ASSERT_FALSE(apply(failing));
  EXPECT_EQ(mail_snapshot(conn()), before);
  exec(conn(), "DROP TRIGGER inject");

  apply_ok(d);
  // The two digits are is_read and is_starred joined: m1:10 is read and not starred, m3:01 is
  // unread and starred.
  EXPECT_EQ(
      testing::query_column(
          conn(), "SELECT message_id || ':' || is_read || is_starred FROM message ORDER BY 1"),
      (std::vector<std::string>{"m1:10", "m2:11", "m3:01", "m4:10"}));
  // The unread counts follow the messages: m1 became read, so t1 has none unread, and m3 became
  // unread, so t2 has one, although the batch wrote neither a header nor a message for t2.
  EXPECT_EQ(testing::query_column(conn(),
                                  "SELECT thread_id || ':' || message_count || '/' || unread_count "
                                  "FROM thread ORDER BY 1"),
            (std::vector<std::string>{"t1:2/0", "t2:1/1", "t3:1/0"}));
  auto cursor = load_cursor_on(conn(), "acct", "INBOX");
  ASSERT_TRUE(cursor && *cursor);
  // Seed stored an IMAP cursor for this mailbox; the Graph cursor takes its place under the same
  // account and mailbox.
  EXPECT_TRUE(std::holds_alternative<core::sync_cursor::Graph>(**cursor));
}

// Taking a folder's label off needs the stored labels to be readable. When they do not parse, the
// whole batch must fail rather than treat the thread as unlabelled, since a thread without labels
// would be deleted.
TEST_F(ApplyDelta, ScopedRemovalOfUnreadableLabelsStoresNothing) {
  seed(*this, imap_delta("INBOX"));
  exec(conn(), "UPDATE thread SET labels_json = 'nope' WHERE thread_id = 't1'");
  const std::string before = mail_snapshot(conn());
  StoreDelta d = imap_delta("INBOX", FolderRole(K::Inbox));
  d.removed_thread_ids = {core::ThreadId{"t1"}};
  d.cursor = imap_cursor("INBOX", 50);
  auto r = apply(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Serde);
  // rfind with position 0 can only match at the very start, so this tests the prefix and leaves
  // the rest of the message free.
  EXPECT_EQ(r.error().display().rfind("serialization error: ", 0), 0u);
  EXPECT_EQ(mail_snapshot(conn()), before);
}

TEST_F(ApplyDelta, CountsStayExactThroughASequenceOfBatchesAndARebuild) {
  seed(*this, imap_delta("INBOX"));
  EXPECT_EQ(counts_of(conn(), "acct"), "Work:1/1 inbox:2/1");

  // The Sent folder's view of t1: labels merge, the thread is read now.
  StoreDelta sent = imap_delta("Sent", FolderRole(K::Sent));
  // A label the stored thread does not have yet is added next to inbox and Work. With m1 now read
  // as well, t1 counts in three folders and as unread in none.
  sent.threads = {BatchThread("t1").labels({K::Sent}).at(1000).row()};
  sent.messages = {BatchMessage("m1", "t1").text("first body").labels({K::Sent}).read().row()};
  apply_ok(sent);
  EXPECT_EQ(counts_of(conn(), "acct"), "Work:1/0 inbox:2/0 sent:1/0");

  // A new unread message arrives in t2; another account's thread shares the folder names.
  StoreDelta more = imap_delta("INBOX");
  more.threads = {BatchThread("t2").at(4000).counts(2, 1).row()};
  more.messages = {BatchMessage("m6", "t2").text("sixth").at(4000).row()};
  apply_ok(more);
  StoreDelta other = imap_delta("INBOX");
  other.account_id = "acct2";
  // No message comes with this thread, so nothing reconciles its counts and the header's 1/1
  // stands. It is in a folder of the same name as the first account's, which must not mix the two
  // accounts' counts.
  other.threads = {BatchThread("o1").account("acct2").counts(1, 1).row()};
  apply_ok(other);
  EXPECT_EQ(counts_of(conn(), "acct"), "Work:1/0 inbox:2/1 sent:1/0");
  EXPECT_EQ(counts_of(conn(), "acct2"), "inbox:1/1");

  // The unread message is deleted: t2 is read again.
  StoreDelta gone = imap_delta("INBOX");
  // Removing m6 takes away the only unread message of t2, so the thread stays in the inbox total
  // and leaves its unread number: 2/1 becomes 2/0.
  gone.removed_message_ids = {core::MessageId{"m6"}};
  apply_ok(gone);
  EXPECT_EQ(counts_of(conn(), "acct"), "Work:1/0 inbox:2/0 sent:1/0");

  // A Gmail view of t1 replaces its labels: trash hides it everywhere else.
  StoreDelta trash = gmail_delta();
  trash.threads = {BatchThread("t1").labels({K::Trash}).at(1000).row()};
  apply_ok(trash);
  EXPECT_EQ(counts_of(conn(), "acct"), "inbox:1/0 trash:1/0");

  // A rebuild from the memberships finds exactly the same counts.
  const std::string counted = counts_of(conn(), "acct");
  // The memberships are rebuilt first because the counts are then computed from them. Both steps
  // need a surrounding transaction, which apply_delta_on would otherwise provide.
  ASSERT_TRUE(sql::in_transaction(conn(), [&]() -> StoreResult<void> {
    BackfillStats stats;
    TRY(rebuild_membership_tx(conn(), stats));
    return rebuild_counts_tx(conn());
  }));
  EXPECT_EQ(counts_of(conn(), "acct"), counted);
  EXPECT_EQ(counts_of(conn(), "acct2"), "inbox:1/1");
}

// A batch's document may hold only part of a thread's text, so the full-text row has to take its
// body from the stored messages. Writing the document as it comes would make the older words
// unfindable.
TEST_F(ApplyDelta, OlderMessagesStaySearchableWhenANewOneArrives) {
  StoreDelta first = imap_delta("INBOX");
  first.threads = {BatchThread("t").row()};
  first.messages = {BatchMessage("m1", "t").text("quarterly figures").row()};
  apply_ok(first, {{core::ThreadId{"t"}, FtsDoc{"Subject", "quarterly figures", "ann"}}});

  // The store writer's document for the second batch holds only the new message's body.
  StoreDelta second = imap_delta("INBOX");
  second.threads = {BatchThread("t").at(2000).counts(2, 0).row()};
  second.messages = {BatchMessage("m2", "t").text("budget approved").at(2000).row()};
  apply_ok(second, {{core::ThreadId{"t"}, FtsDoc{"Subject", "budget approved", "ann"}}});

  EXPECT_EQ(fts_matches(conn(), "quarterly"), std::vector<std::string>{"t"});
  EXPECT_EQ(fts_matches(conn(), "budget"), std::vector<std::string>{"t"});
  auto hits = search_threads_for_brief_on(conn(), "quarterly", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].thread_id, "t");

  // A header-only update (no messages, a document without body) keeps both too.
  StoreDelta third = imap_delta("INBOX");
  // With no messages in the batch the row is handled while the header is written and not after the
  // messages. The empty body in the document must then not overwrite the stored words.
  third.threads = {BatchThread("t").at(2000).counts(2, 0).row()};
  apply_ok(third, {{core::ThreadId{"t"}, FtsDoc{"Subject", "", "ann"}}});
  // Both words must match in one full-text row, so this fails if either batch's body was lost.
  EXPECT_EQ(fts_matches(conn(), "quarterly AND budget"), std::vector<std::string>{"t"});
}

TEST_F(ApplyDelta, AThreadWithoutDocumentOrBodyIsStillIndexed) {
  StoreDelta d = imap_delta("INBOX");
  // "t" has no messages, so its full-text row is written with its header; "u" has one, so its row
  // waits until the messages are stored. Neither has a document, and the subject and participants
  // of the header must fill the row both ways, even though the body is empty.
  d.threads = {BatchThread("t").subject("Lunch plans").row(),
               BatchThread("u").subject("Offsite agenda").row()};
  d.messages = {BatchMessage("m", "u").row()};  // no body at all
  apply_ok(d);
  EXPECT_EQ(fts_matches(conn(), "lunch"), std::vector<std::string>{"t"});
  EXPECT_EQ(fts_matches(conn(), "offsite"), std::vector<std::string>{"u"});
  EXPECT_EQ(fts_matches(conn(), "participants:ann"), (std::vector<std::string>{"t", "u"}));
}

TEST_F(ApplyDelta, AnOlderHeaderKeepsTheStoredFacetInTheIndex) {
  StoreDelta first = imap_delta("INBOX");
  first.threads = {BatchThread("t").at(2000).subject("Stored words").row()};
  apply_ok(first);
  // The date decides whose header wins: 1000 is older than the stored 2000, so subject, date and
  // participants stay. The labels are merged all the same, which is why archive appears next to
  // inbox.
  StoreDelta older = imap_delta("Archive", FolderRole(K::Archive));
  older.threads = {BatchThread("t")
                       .labels({K::Archive})
                       .at(1000)
                       .subject("Incoming words")
                       .participants({{std::nullopt, "zed@example.org"}})
                       .row()};
  older.messages = {
      BatchMessage("m", "t").from("zed@example.org").text("body text").labels({K::Archive}).row()};
  // The document describes the header that lost. The batch has to remember that the stored facet
  // was kept and refresh the full-text row from the thread's row, or the index would name a
  // subject and a participant the thread does not show.
  apply_ok(older, {{core::ThreadId{"t"}, FtsDoc{"Incoming words", "body text", "zed"}}});
  EXPECT_EQ(query_text(conn(),
                       "SELECT subject || '|' || last_message_at_ms || '|' || labels_json "
                       "FROM thread"),
            R"(Stored words|2000|["inbox","archive"])");
  EXPECT_EQ(fts_matches(conn(), "subject:stored"), std::vector<std::string>{"t"});
  EXPECT_EQ(fts_matches(conn(), "subject:incoming"), std::vector<std::string>{});
  EXPECT_EQ(fts_matches(conn(), "participants:zed"), std::vector<std::string>{});
  EXPECT_EQ(fts_matches(conn(), "body"), std::vector<std::string>{"t"});
}

TEST_F(ApplyDelta, MessagesOfOneThreadRefreshItsCountsAndFlagOnce) {
  StoreDelta d = imap_delta("INBOX");
  // The provider says one message, read, no attachment; the batch stores three, one unread
  // with an attachment.
  d.threads = {BatchThread("t").counts(1, 0).row()};
  d.messages = {BatchMessage("a", "t").read().row(), BatchMessage("b", "t").at(1001).read().row(),
                BatchMessage("c", "t").at(1002).attachment("a.pdf").row()};
  apply_ok(d);
  EXPECT_EQ(query_text(conn(),
                       "SELECT message_count || '/' || unread_count || '/' || "
                       "has_attachment FROM thread"),
            "3/1/1");
  // The folder counts must follow the corrected thread: it was first written as read and counts as
  // unread only after the reconciliation.
  EXPECT_EQ(counts_of(conn(), "acct"), "inbox:1/1");
}

TEST_F(ApplyDelta, AnEmptyBatchStillMovesItsCursorAndContactsAreReported) {
  StoreDelta d = imap_delta("INBOX");
  d.cursor = imap_cursor("INBOX", 7);
  // No learner is passed here, so contacts_changed must stay false; the second batch below passes
  // one that returns true.
  auto r = apply(d);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contacts_changed);
  EXPECT_EQ(query_text(conn(), "SELECT cursor_json FROM engine_sync_cursor"),
            core::to_json(imap_cursor("INBOX", 7)));

  d.threads = {BatchThread("t").row()};
  d.messages = {BatchMessage("m", "t").row()};
  int calls = 0;
  r = apply(d, {}, [&](Connection&, const MessageRow& row) -> StoreResult<bool> {
    ++calls;
    EXPECT_EQ(row.message.message_id.text, "m");
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contacts_changed);
  EXPECT_EQ(calls, 1);
}

// Every (thread, column, term, position) the index holds, one line each, sorted.
std::vector<std::string> index_entries(Connection& conn) {
  // The view is temporary and belongs to the connection, and a test may ask for the entries more
  // than once on one database, hence IF NOT EXISTS. The 'instance' kind gives a row for each
  // occurrence of a term, so word order is compared too and not only which words are present.
  exec(conn,
       "CREATE VIRTUAL TABLE IF NOT EXISTS temp.entries USING fts5vocab(main, thread_search, "
       "'instance')");
  std::vector<std::string> out;
  // Joining through the thread row names each entry by thread id, which makes the listing
  // comparable between databases that gave the same thread different rowids.
  auto st = conn.prepare(
      "SELECT t.thread_id || '|' || e.col || '|' || e.term || '|' || e.offset FROM "
      "temp.entries e JOIN thread t ON t.rowid = e.doc");
  EXPECT_TRUE(st);
  if (!st) return out;
  while (*st->step()) out.push_back(st->column_text(0).value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

// The rows of the mail tables with the index's sizes as `sizes_sql` lists them (two columns:
// a key and the hex of the sizes), instead of the snapshot's own listing of them.
std::string rows_with_sizes(Connection& conn, const char* sizes_sql) {
  // The snapshot is text in sections that each begin with "== " and a table name; the section of
  // sizes is cut out and a listing of the caller's choice is appended in its place.
  std::string out = mail_snapshot(conn);
  const auto from = out.find("== thread_search_docsize\n");
  // The search starts three characters on, past this section's own "== ", and so finds the next
  // header. When there is none, the section is the last one and is erased to the end.
  const auto to = out.find("== ", from + 3);
  // This function returns a value, where a fatal assertion does not compile, so the failure is
  // recorded here and the early return is written out.
  EXPECT_NE(from, std::string::npos);
  if (from == std::string::npos) return out;
  out.erase(from, to == std::string::npos ? std::string::npos : to - from);
  auto st = conn.prepare(sizes_sql);
  EXPECT_TRUE(st);
  if (!st) return out;
  while (*st->step()) {
    out += st->column_text(0).value_or("") + "|" + st->column_text(1).value_or("") + "\n";
  }
  return out;
}

// The rows of the mail tables and the index's sizes, without the index's internal write
// counter (the origin column of the sizes, which follows how many writes came before).
std::string rows_and_sizes(Connection& conn) {
  // Keyed by rowid, so it only compares databases in which the threads were created in the same
  // order.
  return rows_with_sizes(conn, "SELECT id, hex(sz) FROM thread_search_docsize ORDER BY id");
}

// The index's stored pages: equal before and after a write exactly when the write left
// every full-text row alone (a rewrite, even to the same words, adds a segment and a
// delete marker).
std::string index_pages(Connection& c) {
  return query_text(c, "SELECT group_concat(id || ':' || hex(block), ',') FROM thread_search_data");
}

// Thread ids and folders of the daemon's search for `text`, as "id[folder,folder]".
std::vector<std::string> search_hits(Connection& c, std::string_view text) {
  auto r = run_search(c, std::nullopt, search_terms(text), 10);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& h : r->hits) {
    std::string labels;
    for (const auto& l : h.labels) labels += (labels.empty() ? "" : ",") + l;
    out.push_back(h.thread_id.text + "[" + labels + "]");
  }
  return out;
}

// Rewriting an unchanged row costs the index a new segment each time, and flag changes are
// frequent. The cases separate headers that must leave the index pages as they are from those that
// must change them, and then search to show that skipping the write lost nothing.
TEST_F(ApplyDelta, AHeaderThatChangesNoIndexedTextLeavesTheFullTextRowAlone) {
  const core::EmailAddress ann{"Ann Lee", "ann@example.org"};
  // The date is left at the builder's default, equal to the stored one. A header of equal date
  // still replaces the stored facet, as the case with another name for the same address shows; a
  // case sets 500 to be older and 2000 to be newer.
  auto header = [&] { return BatchThread("t").subject("Budget review").participants({ann}); };
  // The document the store writer makes of a header and the bodies its batch brings.
  auto doc_of = [](const ThreadRow& row, std::string body) {
    return Docs{{row.header.thread_id, FtsDoc{row.header.subject.value_or(""), std::move(body),
                                              participants_text(row.header.participants)}}};
  };
  struct Case {
    const char* name;
    ThreadRow row;
    std::vector<MessageRow> messages;
    std::string doc_body;
    bool rewritten;
    // Searches and the hits each must give afterwards.
    std::vector<std::pair<std::string, std::vector<std::string>>> finds;
  };
  auto starred = header().counts(1, 0).row();
  starred.header.starred = true;
  // Read and starred flags and folders are not part of the indexed text, so those cases must not
  // rewrite the row, while the hits must still show the new folder. Names are part of it: the same
  // address under another name changes the participants text and needs a rewrite.
  const std::vector<Case> cases = {
      {"read by another client",
       header().counts(1, 0).row(),
       {},
       "",
       false,
       {{"budget", {"t[inbox]"}}, {"quarterly", {"t[inbox]"}}, {"Lee", {"t[inbox]"}}}},
      {"starred by another client",
       starred,
       {},
       "",
       false,
       {{"review figures", {"t[inbox]"}}, {"ann@example.org", {"t[inbox]"}}}},
      {"copied to another folder",
       header().labels({FolderRole::custom("Work")}).counts(1, 1).row(),
       {},
       "",
       false,
       {{"budget", {"t[inbox,Work]"}}, {"quarterly", {"t[inbox,Work]"}}}},
      {"an older header loses to the stored facet",
       header().at(500).subject("Stale words").participants({{std::nullopt, "old@x.org"}}).row(),
       {},
       "",
       false,
       {{"budget", {"t[inbox]"}}, {"stale", {}}, {"old@x.org", {}}}},
      {"renamed",
       header().at(2000).subject("Forecast").counts(1, 1).row(),
       {},
       "",
       true,
       {{"forecast quarterly", {"t[inbox]"}}, {"budget", {}}}},
      {"another participant",
       header().at(2000).participants({{std::nullopt, "bob@example.org"}}).counts(1, 1).row(),
       {},
       "",
       true,
       {{"bob@example.org", {"t[inbox]"}}, {"Lee", {}}}},
      {"the same address under another name",
       header().participants({{"Annie", "ann@example.org"}}).counts(1, 1).row(),
       {},
       "",
       true,
       {{"Annie budget", {"t[inbox]"}}}},
      {"a new message",
       header().at(2000).counts(2, 2).row(),
       {BatchMessage("m2", "t").from("cy@example.org").text("approved").at(2000).row()},
       "approved",
       true,
       {{"approved quarterly", {"t[inbox]"}}, {"cy@example.org", {"t[inbox]"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    StoreDelta first = imap_delta("INBOX");
    // "u" is a bystander. Its words must still be found at the end, whatever happens to the row of
    // "t".
    first.threads = {header().counts(1, 1).row(),
                     BatchThread("u")
                         .subject("Unrelated")
                         .participants({{std::nullopt, "zed@example.org"}})
                         .at(3000)
                         .row()};
    first.messages = {
        BatchMessage("m1", "t").text("quarterly figures").row(),
        BatchMessage("mu", "u").from("zed@example.org").text("other words").at(3000).row()};
    apply_ok(first, doc_of(first.threads[0], "quarterly figures"));
    const std::string before = index_pages(conn());

    StoreDelta next = imap_delta("INBOX");
    next.threads = {c.row};
    next.messages = c.messages;
    apply_ok(next, doc_of(c.row, c.doc_body));
    // Compares in both directions: a needless rewrite fails a case that expects none, and a
    // missing one fails a case that needs it.
    EXPECT_EQ(index_pages(conn()) != before, c.rewritten);
    for (const auto& [text, hits] : c.finds) {
      EXPECT_EQ(search_hits(conn(), text), hits) << text;
    }
    EXPECT_EQ(search_hits(conn(), "other"), std::vector<std::string>{"u[inbox]"});
  }
}

TEST_F(ApplyDelta, AFullTextRowMissingFromTheIndexIsWrittenByTheNextHeader) {
  StoreDelta first = imap_delta("INBOX");
  first.threads = {BatchThread("t").subject("Budget review").row()};
  first.messages = {BatchMessage("m1", "t").text("quarterly figures").row()};
  apply_ok(first);
  // Only the index entry goes; the thread and its message stay stored, which is the state the next
  // header has to mend.
  exec(conn(), "DELETE FROM thread_search WHERE rowid = (SELECT rowid FROM thread)");
  ASSERT_EQ(search_hits(conn(), "quarterly"), std::vector<std::string>{});

  StoreDelta flags = imap_delta("INBOX");
  // Nothing indexed differs from the stored header, so a check on changed text alone would leave
  // the row missing. The document has no body either, so "quarterly" can only come from the stored
  // message.
  flags.threads = {BatchThread("t").subject("Budget review").counts(1, 1).row()};
  apply_ok(flags, {{core::ThreadId{"t"}, FtsDoc{"Budget review", "", "ann@example.org"}}});
  EXPECT_EQ(search_hits(conn(), "quarterly budget"), std::vector<std::string>{"t[inbox]"});
}

// Writing the full-text rows once at the end of a batch must give the same index, term by term and
// position by position, as storing each thread in a batch of its own.
TEST_F(ApplyDelta, ABatchIndexesWhatItsThreadsStoredOneByOneIndex) {
  // A thread stored before the batch, which then brings it a newer message.
  StoreDelta earlier = imap_delta("INBOX");
  earlier.threads = {BatchThread("t-old").at(500).row()};
  earlier.messages = {BatchMessage("m-old", "t-old").text("archived minutes").at(500).row()};
  const Docs earlier_docs = {{core::ThreadId{"t-old"}, FtsDoc{"Minutes", "archived minutes", "a"}}};

  // Thread ids descend while the batch creates them, so the rows' rowids and the ids'
  // order disagree; bodies plain, HTML only, absent, several messages to one thread.
  StoreDelta batch = imap_delta("INBOX");
  Docs batch_docs;
  for (int i = 40; i > 0; --i) {
    const std::string n = std::to_string(i);
    // Padded to two digits, so that t05 sorts before t40 and id order is exactly the reverse of
    // the order of creation.
    const std::string thread = "t" + std::string(i < 10 ? "0" : "") + n;
    batch.threads.push_back(BatchThread(thread).subject("Subject " + n).at(1000 + i).row());
    BatchMessage m("m" + n, thread);
    m.at(1000 + i).from("p" + n + "@example.org");
    // Multiples of 5 get HTML only, and 35 is among them because this is tested first. Of the
    // rest, 7, 14, 21 and 28 get no body at all and the others plain text.
    if (i % 5 == 0) {
      m.html("<p>markup words " + n + " <b>bold" + n + "</b>");
    } else if (i % 7 != 0) {
      m.text("plain body " + n + " word" + n);
    }
    batch.messages.push_back(m.row());
    // The second message is given after the first but dated earlier: for 39 the dates are 1039 and
    // 939. The text therefore has to be put together by date and not in the order the batch lists
    // it.
    if (i % 3 == 0) {
      batch.messages.push_back(
          BatchMessage("m" + n + "b", thread).at(900 + i).text("earlier reply " + n).row());
    }
    batch_docs.push_back({core::ThreadId{thread}, FtsDoc{"Doc " + n, "doc body " + n, "p" + n}});
  }
  // "t-old" gets no document in this batch, so its subject and participants come from its header,
  // and its body has to join the stored message with the new one.
  batch.threads.push_back(BatchThread("t-old").at(2000).counts(2, 2).row());
  batch.messages.push_back(BatchMessage("m-new", "t-old").text("fresh agenda").at(2000).row());

  apply_ok(earlier, earlier_docs);
  apply_ok(batch, batch_docs);
  const std::vector<std::string> batched = index_entries(conn());
  const std::string batched_rows = rows_and_sizes(conn());
  ASSERT_FALSE(batched.empty());

  // The same threads in the same order, each in a batch of its own.
  start_over();
  apply_ok(earlier, earlier_docs);
  for (const auto& thread : batch.threads) {
    StoreDelta one = imap_delta("INBOX");
    one.threads = {thread};
    // Messages are picked in the batch's own order, so the two runs differ only in where one batch
    // ends and the next begins.
    for (const auto& m : batch.messages) {
      if (m.message.thread_id == thread.header.thread_id) one.messages.push_back(m);
    }
    Docs docs;
    for (const auto& d : batch_docs) {
      if (d.first == thread.header.thread_id) docs.push_back(d);
    }
    apply_ok(one, docs);
  }
  EXPECT_EQ(index_entries(conn()), batched);
  // The sizes are listed by rowid here. That works because both runs create the threads in the
  // same order and so number them alike.
  EXPECT_EQ(rows_and_sizes(conn()), batched_rows);
  EXPECT_EQ(fts_matches(conn(), "archived AND fresh"), std::vector<std::string>{"t-old"});
  // Message 15 exists only as HTML with "bold15" inside a tag pair, so this shows that markup is
  // turned into plain words before it is indexed.
  EXPECT_EQ(fts_matches(conn(), "bold15"), std::vector<std::string>{"t15"});
}

// The rows of the mail tables and the index's sizes keyed by thread id instead of rowid.
std::string rows_by_thread(Connection& conn) {
  // Needed where two runs create the same threads in a different order: a listing by rowid would
  // then differ although each thread's sizes agree.
  return rows_with_sizes(conn,
                         "SELECT t.thread_id, hex(d.sz) FROM thread_search_docsize d JOIN thread "
                         "t ON t.rowid = d.id ORDER BY 1");
}

TEST_F(ApplyDelta, RowsWrittenInIdOrderStoreWhatTheGivenOrderStores) {
  // Thread ids descend, so id order and the given order disagree; one thread has two
  // messages, which stay independent of each other.
  auto batch = [] {
    StoreDelta d = imap_delta("INBOX");
    for (int i = 9; i > 0; --i) {
      const std::string n = std::to_string(i);
      d.threads.push_back(BatchThread("t" + n).subject("Subject " + n).at(1000 + i).row());
      d.messages.push_back(BatchMessage("m" + n, "t" + n)
                               .from("p" + n + "@example.org")
                               .text("body word" + n)
                               .header("<" + n + "@example.org>")
                               .at(1000 + i)
                               .row());
    }
    // A second message for t5, under its own header. Its id sorts before the others, so in id
    // order it is written first although it is given last.
    d.messages.push_back(
        BatchMessage("m0", "t5").text("reply word0").header("<0@example.org>").row());
    return d;
  };
  // A thread given twice gets its row, and with it its rowid, at its first appearance; the repeat
  // only updates it and is left out here.
  auto given_order = [](const StoreDelta& d) {
    std::vector<std::string> out;
    for (const auto& t : d.threads) {
      if (std::find(out.begin(), out.end(), t.header.thread_id.text) == out.end()) {
        out.push_back(t.header.thread_id.text);
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(StoreDelta&)> change;
    bool by_id;  // whether the store may write the rows in id order
  };
  // The messages run from m9 down to m1, so index 3 is m6, which is given the header of m1, index
  // 4 is m5 and index 2 is m7. Each change makes one row's write depend on another's, or might,
  // and the batch must then fall back to the given order although id order was asked for.
  const std::vector<Case> cases = {
      {"independent rows", [](StoreDelta&) {}, true},
      {"two messages under one Message-ID header",
       [](StoreDelta& d) { d.messages[3].message.message_id_header = "<1@example.org>"; }, false},
      {"one thread twice", [](StoreDelta& d) { d.threads.push_back(d.threads[2]); }, false},
      {"one message twice", [](StoreDelta& d) { d.messages.push_back(d.messages[4]); }, false},
      {"a removal", [](StoreDelta& d) { d.removed_message_ids = {core::MessageId{"gone"}}; },
       false},
      {"a message under a sibling id",
       [](StoreDelta& d) { d.messages[2].message.message_id.text += "~sib-0123456789abcdef"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Stored {
      std::string rows;
      std::vector<std::string> index;
      std::vector<std::string> learned;
      std::vector<std::string> rowid_order;
    };
    // Stores the same batch in a new database under the asked order and collects what the two runs
    // are compared by.
    auto store = [&](RowOrder order) {
      start_over();
      StoreDelta d = batch();
      c.change(d);
      d.row_order = order;
      Stored out;
      ContactLearner learn = [&](Connection&, const MessageRow& row) -> StoreResult<bool> {
        out.learned.push_back(row.message.message_id.text);
        return false;
      };
      auto r = apply(d, {}, learn);
      EXPECT_TRUE(r) << r.error().display();
      EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
      out.rows = rows_by_thread(conn());
      out.index = index_entries(conn());
      // Rowids rise as rows are inserted, so this reveals the order in which the threads were
      // really written.
      auto st = conn().prepare("SELECT thread_id FROM thread ORDER BY rowid");
      while (*st->step()) out.rowid_order.push_back(st->column_text(0).value_or(""));
      return out;
    };
    const Stored as_given = store(RowOrder::AsGiven);
    const Stored by_id = store(RowOrder::ById);
    EXPECT_EQ(by_id.rows, as_given.rows);
    EXPECT_EQ(by_id.index, as_given.index);
    ASSERT_FALSE(as_given.index.empty());
    // Contacts are learned in the given order in both runs: with id order, the learning is done in
    // a separate pass after the writes, over the batch's own list.
    EXPECT_EQ(by_id.learned, as_given.learned);

    StoreDelta d = batch();
    c.change(d);
    std::vector<std::string> expected = given_order(d);
    EXPECT_EQ(as_given.rowid_order, expected);
    // The ids end in a single digit, so sorting them as text gives t1 to t9, the order the store
    // should have used.
    if (c.by_id) std::sort(expected.begin(), expected.end());
    EXPECT_EQ(by_id.rowid_order, expected);
  }
}

// The batch can build a new thread's text from the messages in memory only while these equal what
// was stored. The cases include ones where they do not, and there the stored rows must decide.
TEST_F(ApplyDelta, AThreadTheBatchCreatesIsIndexedAsItsStoredMessagesIndexIt) {
  // A batch builds a new thread's full-text row from the messages it writes to it; the
  // row must be the one a refresh reading the stored messages back writes.
  auto addr = [](std::string email, std::optional<std::string> name = std::nullopt) {
    return core::EmailAddress{std::move(name), std::move(email)};
  };
  struct Case {
    const char* name;
    std::vector<MessageRow> before;  // stored first, each with a thread of its own
    std::vector<MessageRow> batch;   // threads "n1", "n2" are new
  };
  // Sets fields that BatchMessage is not used for here, on the finished row, so that recipients
  // take part in the comparison too.
  auto to_cc = [&](BatchMessage m, std::string to, std::string cc) {
    MessageRow row = m.row();
    row.message.to = {addr(std::move(to), "To Name")};
    row.message.cc = {addr(std::move(cc))};
    return row;
  };
  // Messages of equal date are ordered by the identifier they are stored under. A "dup" with other
  // content gets a sibling identifier, so its place relative to "dup~a" depends on that and not on
  // the id it came with. A moved message keeps the addresses already stored, and one given twice
  // leaves a single row; text built from the batch's own copies would be wrong in both cases.
  const std::vector<Case> cases = {
      {"messages given newest first, plain, HTML and none",
       {},
       {BatchMessage("m3", "n1").text("third words").at(3000).row(),
        BatchMessage("m2", "n1").html("<p>second <b>markup</b>").at(2000).row(),
        BatchMessage("m1", "n1").at(1000).row(),
        to_cc(BatchMessage("m4", "n2").text("other thread"), "to@example.org", "cc@example.org")}},
      {"equal dates ordered by identifier",
       {},
       {BatchMessage("mb", "n1").text("bravo").at(5).row(),
        BatchMessage("ma", "n1").text("alpha").at(5).row(),
        BatchMessage("mc", "n1").text("").html("charlie html").at(5).row()}},
      {"a different message under a stored identifier goes to its sibling copy",
       {BatchMessage("dup", "old").text("the stored one").at(10).row()},
       {BatchMessage("dup", "n1").from("else@example.org").text("the new one").at(10).row(),
        BatchMessage("dup~a", "n1").text("after it").at(10).row()}},
      {"a stored message moved into a new thread keeps its stored addresses",
       {to_cc(BatchMessage("moved", "old").text("same words"), "kept@example.org",
              "kept-cc@example.org")},
       {to_cc(BatchMessage("moved", "n1").text("same   words"), "new@example.org",
              "new-cc@example.org"),
        BatchMessage("fresh", "n1").text("fresh words").at(2000).row()}},
      {"one message twice",
       {},
       {BatchMessage("twice", "n1").text("once").row(),
        to_cc(BatchMessage("twice", "n1").text("once"), "later@example.org", "c@example.org")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // Each of these is committed in a batch of its own, so the batch under test meets it as stored
    // mail.
    for (const auto& row : c.before) {
      StoreDelta d = imap_delta("INBOX");
      d.threads = {BatchThread(row.message.thread_id.text).row()};
      d.messages = {row};
      apply_ok(d);
    }
    StoreDelta d = imap_delta("INBOX");
    Docs docs;
    for (const char* t : {"n1", "n2"}) {
      bool used = false;
      for (const auto& m : c.batch) used = used || m.message.thread_id.text == t;
      // A thread without messages in the case is left out, since it would take the path for
      // header-only threads instead of the one compared here.
      if (!used) continue;
      d.threads.push_back(BatchThread(t).subject(std::string("Subject ") + t).row());
      docs.push_back({core::ThreadId{t}, FtsDoc{std::string("Doc ") + t, "doc body", "p"}});
    }
    d.messages = c.batch;
    apply_ok(d, docs);
    const std::vector<std::string> batched = index_entries(conn());
    ASSERT_FALSE(batched.empty());

    auto refreshed = sql::in_transaction(conn(), [&]() -> StoreResult<void> {
      for (const auto& [id, doc] : docs) {
        // The same document and options as the batch used for a new thread, but no prepared text
        // is handed in, so the refresh has to read the stored messages back.
        TRY(fts_refresh_thread_tx(conn(), id.text, &doc, RefreshFromRow::No, EmptyBody::Write));
      }
      return {};
    });
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    // The entries carry term positions, so a body put together in another order is noticed even
    // when the words are the same.
    EXPECT_EQ(index_entries(conn()), batched);
  }
}

}  // namespace
}  // namespace orlin::store
