/*
 * Runs the message-row writer against a real SQLite database and reads the outcome back with plain
 * SQL, so the checks rest on stored columns as well as on returned values. Most tests store one
 * row, upsert a second message under the same identifier, and look at whether the row was
 * refreshed in place or a sibling copy appeared beside it. The rest cover Message-ID edges, draft
 * removal, starring and file maintenance. Thread rows have to exist before messages are written,
 * which is why the fixture creates them first. One test works through the whole store instead,
 * closing and reopening it between two deltas.
 */
#include "store/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/counts.h"
#include "store/mail_test_support.h"
#include "store/sqlite_store.h"
#include "store/threads.h"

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
using testing::query_column;
using testing::query_int;
using testing::query_text;

// Google Test builds a new fixture object for each test, so rows, triggers and temp tables made by
// one test do not reach the next.
class MessageRows : public ::testing::Test {
 protected:
  // All four threads belong to "acct". The gml/ and gph/ ones pair with message identifiers of the
  // same prefix, which the writer treats differently from unprefixed ones.
  void SetUp() override {
    for (const char* t : {"t", "u", "gml/t", "gph/t"}) thread(t);
  }
  // The ASSERT leaves this helper only, not the calling test: after a failure here the test body
  // still runs on, without its thread.
  void thread(const std::string& id, const std::string& account = "acct") {
    auto row = BatchThread(id).account(account).row();
    auto r = upsert_thread_tx(conn(), row, FtsDoc{}, LabelMerge::Replace);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Returns the identifiers of the touched threads in the order reported. A failed upsert is
  // recorded as a test failure and yields an empty list, so tests that expect an error call
  // upsert_message_tx directly.
  std::vector<std::string> upsert(const BatchMessage& spec) {
    auto r = upsert_message_tx(conn(), spec.row());
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r) {
      for (const auto& t : r->threads) out.push_back(t.text);
    }
    return out;
  }
  // Sorted by identifier, so a plain identifier comes before its own sibling copies: "abc" is a
  // prefix of "abc~sib-...".
  std::vector<std::string> ids() {
    return query_column(conn(), "SELECT message_id FROM message ORDER BY message_id");
  }
  // The expression goes into the SQL as it is, which lets a test join several columns with || and
  // compare them in one string. The identifier is quoted but not escaped, so it must not contain a
  // single quote.
  std::string column(const std::string& id, const std::string& expr) {
    return query_text(conn(), "SELECT " + expr + " FROM message WHERE message_id = '" + id + "'");
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

// The expected hash is written out rather than computed, because sibling identifiers are stored in
// databases: a change to the normalization or the hash would stop stored copies from being found
// again.
TEST(SiblingIds, FingerprintHash) {
  core::Message m;
  m.message_id = core::MessageId{"abc"};
  m.from.email = "x";
  m.subject = "Hi";
  EXPECT_EQ(sibling_id(m), "abc~sib-17098349a618048a");
  // Sender case and surrounding white space, subject white space and body spacing do not
  // change the fingerprint; the body does.
  m.from.email = " X ";
  m.subject = " Hi\t";
  EXPECT_EQ(sibling_id(m), "abc~sib-17098349a618048a");
  m.body_text = "a  b";
  const std::string with_body = sibling_id(m);
  // A run of two spaces and a single newline normalize to the same text, so both bodies must give
  // one identifier.
  m.body_text = "a\nb";
  EXPECT_EQ(sibling_id(m), with_body);
  EXPECT_NE(with_body, "abc~sib-17098349a618048a");
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
}

// The second upsert has the same sender, subject and body as the first, so it is taken as the same
// message and moves the row from thread t to u.
TEST_F(MessageRows, ANewMessageAndItsMetadataUpdate) {
  EXPECT_EQ(upsert(BatchMessage("m", "t").text("body").header("<h@x>").subject("Hello")),
            std::vector<std::string>{"t"});
  EXPECT_EQ(query_text(conn(),
                       "SELECT message_id_header || ' ' || thread_id FROM "
                       "thread_reference"),
            "<h@x> t");
  // Put straight into the row, so that the check further down shows the metadata update leaving a
  // stored list id standing.
  exec(conn(), "UPDATE message SET list_id = 'list.example' WHERE message_id = 'm'");

  // The same message seen in another folder and thread: only metadata changes.
  auto again = BatchMessage("m", "u").text("body").subject("Hello").labels({K::Archive}).read();
  // The message's present thread comes first, then the one it left; both need their counts and
  // text refreshed.
  EXPECT_EQ(upsert(again), (std::vector<std::string>{"u", "t"}));
  EXPECT_EQ(column("m", "thread_id || ' ' || labels_json || ' ' || is_read || ' ' || list_id"),
            R"(u ["archive"] 1 list.example)");
  // The edge was not touched by a metadata update.
  EXPECT_EQ(query_text(conn(), "SELECT thread_id FROM thread_reference"), "t");
  EXPECT_EQ(ids(), std::vector<std::string>{"m"});
}

// A message stored again as it is (a stored member of a thread that an older message joins)
// leaves its row alone; any field the metadata update owns still reaches the row.
TEST_F(MessageRows, AMetadataUpdateWritesTheRowOnlyWhenSomethingOfItChanges) {
  // The trigger fires for an UPDATE that touches the row even if it sets the same values again, so
  // an empty log means that no UPDATE reached the row at all, not merely that nothing looks
  // different.
  exec(conn(), "CREATE TEMP TABLE writes(id TEXT)");
  exec(conn(),
       "CREATE TEMP TRIGGER count_writes AFTER UPDATE ON message BEGIN INSERT INTO writes "
       "VALUES (NEW.message_id); END");
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(core::Message&);
    bool written;
    const char* expr;  // the stored columns after the update
    const char* expected;
  };
  // Each change is applied to a row stored with revision 2 and list id "list.example". The higher
  // revision wins: an incoming 1 leaves 2 and writes nothing, while an incoming 3 is written. No
  // case alters sender, subject or body, since that could turn the update into a sibling copy.
  const Case cases[] = {
      {"unchanged", [](core::Message&) {}, false, "is_read", "0"},
      {"no list id keeps the stored one", [](core::Message& m) { m.list_id.reset(); }, false,
       "list_id", "list.example"},
      {"an older body revision", [](core::Message& m) { m.body_rev = 1; }, false, "body_rev", "2"},
      {"read", [](core::Message& m) { m.is_read = true; }, true, "is_read", "1"},
      {"starred", [](core::Message& m) { m.is_starred = true; }, true, "is_starred", "1"},
      {"importance", [](core::Message& m) { m.importance = core::MessageImportance::High; }, true,
       "importance", "high"},
      {"labels", [](core::Message& m) { m.labels = {K::Archive}; }, true, "labels_json",
       R"(["archive"])"},
      {"list id", [](core::Message& m) { m.list_id = "other.example"; }, true, "list_id",
       "other.example"},
      {"a newer body revision", [](core::Message& m) { m.body_rev = 3; }, true, "body_rev", "3"},
      {"another thread", [](core::Message& m) { m.thread_id = core::ThreadId{"u"}; }, true,
       "thread_id", "u"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh identifier per case (m0, m1, ...) makes the first upsert an insert, whatever the
    // earlier cases left behind.
    const std::string id = "m" + std::to_string(n++);
    MessageRow row = BatchMessage(id, "t").text("body").subject("Hello").rev(2).row();
    row.message.list_id = "list.example";
    ASSERT_TRUE(upsert_message_tx(conn(), row));
    // Drops what earlier cases logged, so the count below belongs to the second upsert alone.
    exec(conn(), "DELETE FROM writes");
    c.change(row.message);
    auto r = upsert_message_tx(conn(), row);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM writes"), c.written ? 1 : 0);
    EXPECT_EQ(column(id, c.expr), c.expected);
    // The thread is reported touched either way: its counts and text are the caller's.
    EXPECT_EQ(r->threads.front().text, row.message.thread_id.text);
  }
}

TEST_F(MessageRows, ADifferentMessageUnderAnImapIdentifierBecomesASibling) {
  upsert(BatchMessage("abc", "t").text("first").header("<a@x>"));
  auto second = BatchMessage("abc", "t").text("second").header("<b@x>");
  // The copy's identifier depends on the message's content, so the test derives it with the same
  // function the writer's result is compared against.
  const std::string sib = sibling_id(second.row().message);
  // Thread t is listed once although it now holds both rows.
  EXPECT_EQ(upsert(second), std::vector<std::string>{"t"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"abc", sib}));
  EXPECT_EQ(column("abc", "body_text"), "first");
  EXPECT_EQ(column(sib, "body_text"), "second");
  // A sibling copy never gets a Message-ID edge.
  EXPECT_EQ(query_column(conn(), "SELECT message_id_header FROM thread_reference"),
            std::vector<std::string>{"<a@x>"});
  // The same delivery again updates that copy; a third message gets a copy of its own.
  upsert(BatchMessage("abc", "t").text("second").read());
  // The repeated delivery does not match the plain row's body "first", but its content hashes to
  // the copy's identifier and matches the row there. It carries no Message-ID header and is read;
  // neither takes part in the hash, so the copy is still found.
  EXPECT_EQ(column(sib, "is_read"), "1");
  upsert(BatchMessage("abc", "t").text("third"));
  EXPECT_EQ(ids().size(), 3u);
}

TEST_F(MessageRows, ACollisionAtTheSiblingIdentifierIsAConflict) {
  upsert(BatchMessage("abc", "t").text("first"));
  auto second = BatchMessage("abc", "t").text("second");
  const std::string sib = sibling_id(second.row().message);
  // Occupies the identifier that the second message would need for its copy, with content that is
  // not that message.
  upsert(BatchMessage(sib, "t").text("something else entirely"));
  auto r = upsert_message_tx(conn(), second.row());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Conflict);
  EXPECT_EQ(r.error().text,
            "message abc collides with its own sibling id " + sib + " under different content");
  // Still the two rows from the setup: the refused message has overwritten neither of them.
  EXPECT_EQ(ids().size(), 2u);
}

// A draft changes its text and subject between saves, so neither can tell two drafts apart. The
// sender decides: the same one replaces the content in place, another one gets a sibling copy and
// leaves the stored draft as it was.
TEST_F(MessageRows, DraftsAreReplacedBySameSenderOnly) {
  upsert(BatchMessage("d", "t").text("draft one").labels({K::Drafts}));
  upsert(BatchMessage("d", "t").text("draft two").subject("Changed").labels({K::Drafts}));
  EXPECT_EQ(column("d", "body_text || ' ' || subject"), "draft two Changed");
  upsert(BatchMessage("d", "t").text("other").from("eve@example.org").labels({K::Drafts}));
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(column("d", "body_text"), "draft two");
}

// For gml/ and gph/ identifiers a different body does not by itself mean a different message, as
// it does for the unprefixed "abc" above; a different subject still does.
TEST_F(MessageRows, ProviderMessagesReceiveTheirBodies) {
  struct Case {
    const char* name;
    BatchMessage stored;
    BatchMessage incoming;
    std::string body_after;  // body_text|body_html|body_rev of the plain identifier
    std::size_t rows;
  };
  // The revision decides whether a Graph body is replaced. Stored "new" at revision 1 against
  // incoming "old" at 0 stays "new|NULL|1", while an incoming body at the equal revision 1
  // replaces the stored one. The arriving Gmail text moves the row from revision 0 to 1.
  const std::vector<Case> cases = {
      {"gmail body arrives", BatchMessage("gml/m", "gml/t"),
       BatchMessage("gml/m", "gml/t").html("<p>hello</p>"), "NULL|<p>hello</p>|0", 1},
      {"gmail text resolved", BatchMessage("gml/m", "gml/t").text("plain"),
       BatchMessage("gml/m", "gml/t").text("plain resolved").rev(1), "plain resolved|NULL|1", 1},
      {"graph older revision keeps the body", BatchMessage("gph/m", "gph/t").text("new").rev(1),
       BatchMessage("gph/m", "gph/t").text("old"), "new|NULL|1", 1},
      {"graph same revision replaces", BatchMessage("gph/m", "gph/t").text("old").rev(1),
       BatchMessage("gph/m", "gph/t").text("new").rev(1), "new|NULL|1", 1},
      {"graph other subject is another message", BatchMessage("gph/m", "gph/t").text("a"),
       BatchMessage("gph/m", "gph/t").text("b").subject("Other"), "a|NULL|0", 2},
      {"revision never goes down", BatchMessage("gph/m", "gph/t").text("x").rev(1),
       BatchMessage("gph/m", "gph/t").text("x"), "x|NULL|1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share identifiers, so a row left from the case before would turn the first upsert
    // into an update.
    exec(conn(), "DELETE FROM message");
    upsert(c.stored);
    upsert(c.incoming);
    const std::string id = c.stored.row().message.message_id.text;
    EXPECT_EQ(column(id,
                     "COALESCE(body_text, 'NULL') || '|' || COALESCE(body_html, 'NULL') || "
                     "'|' || body_rev"),
              c.body_after);
    EXPECT_EQ(ids().size(), c.rows);
  }
}

// What stores written before subjects of several base64 encoded-words were read whole hold,
// and the subject as it reads now.
const std::string kCutSubject = "J\xc3\xbcrgen ";
// A hex escape in a string literal takes in every hex digit that follows it. These literals work
// because the letters after \xbc, r and l, are not hex digits; with a letter from a to f there the
// literal would have to be split.
const std::string kWholeSubject = "J\xc3\xbcrgen M\xc3\xbcller";

// `spec` as it arrives now: its subject read whole, with the earlier reading beside it.
MessageRow read_whole(const BatchMessage& spec) {
  // Works on a copy, as the spec is const, and replaces whatever subject the spec had.
  MessageRow row = BatchMessage(spec).subject(kWholeSubject).row();
  row.message.earlier_subject = kCutSubject;
  return row;
}

// A row that holds the earlier reading of the incoming message's subject is that message:
// it keeps its identifier, takes the subject as it reads now, and no copy is made. Another
// subject is still another message.
TEST_F(MessageRows, ARowHoldingTheEarlierReadingOfTheSubjectIsTheSameMessage) {
  struct Case {
    const char* name;
    BatchMessage stored;  // with the earlier reading, stored under its own identifier
    BatchMessage incoming;
    std::vector<std::string> ids;  // after; "sib" stands for the incoming message's copy
    std::string subject;           // of the row at the incoming message's identifier
  };
  const BatchMessage imap = BatchMessage("abc", "t").text("body");
  // The cases pass through the different ways a row is updated: metadata only, a body arriving,
  // and a newer revision. Each of them has to bring the subject along. In the last case the stored
  // "Other" matches neither reading, so the incoming message becomes a copy.
  const std::vector<Case> cases = {
      {"imap, the same delivery again", imap, BatchMessage(imap).read(), {"abc"}, kWholeSubject},
      {"imap, in another thread",
       imap,
       BatchMessage("abc", "u").text("body"),
       {"abc"},
       kWholeSubject},
      {"gmail, its body arrives",
       BatchMessage("gml/m", "gml/t"),
       BatchMessage("gml/m", "gml/t").html("<p>body</p>"),
       {"gml/m"},
       kWholeSubject},
      {"gmail, metadata only",
       BatchMessage("gml/m", "gml/t").text("body").rev(1),
       BatchMessage("gml/m", "gml/t").read(),
       {"gml/m"},
       kWholeSubject},
      {"graph, a newer body",
       BatchMessage("gph/m", "gph/t").text("old"),
       BatchMessage("gph/m", "gph/t").text("new").rev(1),
       {"gph/m"},
       kWholeSubject},
      {"imap, another subject", BatchMessage(imap).subject("Other"), imap, {"abc", "sib"}, "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM message");
    MessageRow stored = c.stored.row();
    // Specs that set no subject of their own are stored with the earlier reading; "Other" in the
    // last case is left alone, which is what makes it another message.
    if (stored.message.subject == "Subject") stored.message.subject = kCutSubject;
    ASSERT_TRUE(upsert_message_tx(conn(), stored));
    const MessageRow incoming = read_whole(c.incoming);
    const std::string& id = incoming.message.message_id.text;
    auto r = upsert_message_tx(conn(), incoming);
    ASSERT_TRUE(r) << r.error().display();
    std::vector<std::string> want = c.ids;
    // The copy's identifier is a hash over the incoming message, so the table holds a placeholder
    // that is replaced here.
    for (auto& w : want) {
      if (w == "sib") w = sibling_id(incoming.message);
    }
    EXPECT_EQ(ids(), want);
    EXPECT_EQ(column(id, "subject"), c.subject);
    // The last identifier wanted is the row the incoming message ended up in: the single row, or
    // the copy, which sorts after the plain one.
    EXPECT_EQ(column(want.back(), "thread_id"), incoming.message.thread_id.text);
  }
}

// A sibling copy stored before keeps its identifier: copies are named after the earlier
// reading, and the copy found there is the message, its subject read whole now.
TEST_F(MessageRows, ASiblingCopyWithTheEarlierReadingKeepsItsIdentifier) {
  upsert(BatchMessage("abc", "t").text("first").subject(kCutSubject));
  // Computed from a message that has the cut subject as its own and no earlier reading set, which
  // is how the name came about when the copy was first stored.
  const std::string sib =
      sibling_id(BatchMessage("abc", "t").text("second").subject(kCutSubject).row().message);
  upsert(BatchMessage(sib, "t").text("second").subject(kCutSubject));

  const MessageRow again = read_whole(BatchMessage("abc", "t").text("second").read());
  // Holds because the hash uses the earlier reading when there is one; hashing the whole subject
  // would give another name, and the stored copy would be missed.
  EXPECT_EQ(sibling_id(again.message), sib);
  auto r = upsert_message_tx(conn(), again);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stored_id, sib);
  EXPECT_EQ(ids(), (std::vector<std::string>{"abc", sib}));
  EXPECT_EQ(column(sib, "subject || ' ' || is_read"), kWholeSubject + " 1");
  // The plain row has another body and is therefore another message; its subject must not be
  // rewritten along with the copy's.
  EXPECT_EQ(column("abc", "subject"), kCutSubject);
}

// Through the encrypted store, as an upgrade meets it: a message stored by an earlier build
// with the earlier reading and an embedding row of the host's, then re-fetched with its
// thread whole or not. It keeps its identifier, its one row and the host's row, and reads
// with its subject whole.
TEST(EarlierSubjects, AStoredMessageKeepsItsIdentifierWhenReFetched) {
  struct Case {
    const char* name;
    std::string prefix;
    bool whole;
  };
  const Case cases[] = {
      {"gmail, thread fetched whole", "gml/", true},
      {"gmail, one message", "gml/", false},
      {"imap, thread fetched whole", "", true},
      {"imap, one message", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the stores, so it is destroyed after them and the directory is still there
    // while a database is open.
    testing::TempDir dir;
    const auto key = testing::test_key();
    const auto path = dir.file("mail.db");
    const std::string t = c.prefix + "t";
    const std::string id = c.prefix + "m";
    StoreDelta d;
    d.account_id = "acct";
    d.mailbox = "INBOX";
    d.cursor = c.prefix.empty() ? testing::imap_cursor("INBOX") : testing::gmail_cursor();
    {
      // The inner scope ends before the second open, so the first store is destroyed and the later
      // delta meets a database read from disk with the same key.
      auto store = SqliteMailStore::open_with_key(path, &key);
      ASSERT_TRUE(store) << store.error().display();
      StoreDelta before = d;
      before.threads = {BatchThread(t).subject(kCutSubject).counts(1, 1).row()};
      before.messages = {BatchMessage(id, t).text("body").subject(kCutSubject).row()};
      auto r = (*store)->apply_delta(before, {});
      ASSERT_TRUE(r) << r.error().display();
      // Embedding rows cascade from message rows, so this one doubles as a probe: if the second
      // delta deleted and inserted the message again, it would be gone.
      exec((*store)->connection(), "INSERT INTO message_embedding VALUES ('" + id + "', '" + t +
                                       "', 'acct', 'v', x'00', 1)");
    }
    auto store = SqliteMailStore::open_with_key(path, &key);
    ASSERT_TRUE(store) << store.error().display();
    StoreDelta again = d;
    again.threads = {BatchThread(t).subject(kWholeSubject).row()};
    again.messages = {read_whole(BatchMessage(id, t).text("body").read())};
    // Without this the delta brings a single message of the thread; with it the thread counts as
    // fetched in full. The stored row has to survive both.
    if (c.whole) again.whole_threads = {core::ThreadId{t}};
    auto r = (*store)->apply_delta(again, {});
    ASSERT_TRUE(r) << r.error().display();

    Connection& conn = (*store)->connection();
    EXPECT_EQ(query_column(conn, "SELECT message_id FROM message"), std::vector<std::string>{id});
    EXPECT_EQ(query_column(conn, "SELECT message_id FROM message_embedding"),
              std::vector<std::string>{id});
    EXPECT_EQ(invariant_violations(conn), std::vector<std::string>{});
    // Reads back through the store's own interface as well, since a caller sees the message this
    // way and not as table rows.
    auto read = (*store)->thread_messages("acct", core::ThreadId{t});
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().message_id.text, id);
    EXPECT_EQ(read->front().subject, kWholeSubject);
    EXPECT_TRUE(read->front().is_read);
  }
}

TEST_F(MessageRows, AHealedGmailMessageRemovesItsStaleCopies) {
  thread("gml/u");
  upsert(BatchMessage("gml/m", "gml/t"));  // stored without a body
  // Copies made while the plain row had no body: same sender and subject, and one that is
  // really another message.
  exec(conn(), "UPDATE message SET body_text = NULL WHERE message_id = 'gml/m'");
  // The sender differs from the plain row's only in letter case, which does not count as a
  // difference, so this copy is stale. It sits in another thread to show that a thread losing a
  // copy is reported too.
  upsert(BatchMessage("gml/m~sib-0000000000000001", "gml/u").from("ANN@example.org").text("x"));
  upsert(BatchMessage("gml/m~sib-0000000000000002", "gml/t").subject("Else").text("y"));
  // The arriving body is what triggers the clean-up. The copy with the subject "Else" stays,
  // because it is a different message.
  auto threads = upsert(BatchMessage("gml/m", "gml/t").html("<p>full</p>"));
  EXPECT_EQ(threads, (std::vector<std::string>{"gml/t", "gml/u"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"gml/m", "gml/m~sib-0000000000000002"}));
}

// Both rows start with an empty list and get the same second delivery with one attachment. Only
// the gml/ row takes it over; the unprefixed one keeps "[]".
TEST_F(MessageRows, MetadataUpdatesFillEmptyAttachmentListsOfProviderMessagesOnly) {
  for (const char* id : {"gml/m", "imap-m"}) {
    SCOPED_TRACE(id);
    const std::string thread = std::string(id) == "gml/m" ? "gml/t" : "t";
    upsert(BatchMessage(id, thread).text("same"));
    upsert(BatchMessage(id, thread).text("same").attachment("a.pdf"));
    EXPECT_EQ(column(id, "attach_json != '[]'"), std::string(id) == "gml/m" ? "1" : "0");
  }
}

// An edge belongs to the header across the whole store, not per account. Messages x and y keep
// their own rows; the edge alone moves, and the thread that loses it is reported so that the
// caller can refresh it.
TEST_F(MessageRows, AMessageIdHeaderHasOneThread) {
  thread("a-other", "acct2");
  upsert(BatchMessage("x", "a-other").account("acct2").header("<h@x>"));
  // Written for thread t, the edge leaves the other account's thread.
  EXPECT_EQ(upsert(BatchMessage("y", "t").header("<h@x>")),
            (std::vector<std::string>{"t", "a-other"}));
  EXPECT_EQ(query_column(conn(), "SELECT thread_id FROM thread_reference"),
            std::vector<std::string>{"t"});
}

// Rows are found by identifier alone, so the second account's delivery lands on the first one's
// row. The metadata update sets the thread but not the account.
TEST_F(MessageRows, TheSameMessageFromAnotherAccountKeepsItsAccount) {
  thread("b-t", "acct2");
  upsert(BatchMessage("shared", "t").text("same"));
  upsert(BatchMessage("shared", "b-t").account("acct2").text("same"));
  EXPECT_EQ(column("shared", "account_id || ' ' || thread_id"), "acct b-t");
}

TEST_F(MessageRows, DiscardedDraftsTakeEmptiedThreadsWithThem) {
  thread("solo");
  ASSERT_TRUE(upsert_message_tx(conn(), BatchMessage("d1", "solo").header("<d1@x>").row()));
  ASSERT_TRUE(upsert_message_tx(conn(), BatchMessage("d2", "t").read().row()));
  ASSERT_TRUE(upsert_message_tx(conn(), BatchMessage("keep", "t").at(2000).read().row()));
  // "solo" counts no message beyond its stored draft; "t" holds two stored messages.
  exec(conn(), "UPDATE thread SET message_count = 0 WHERE thread_id = 'solo'");
  // Five inbox threads: the four from SetUp and "solo". Removing "solo" brings this to 4 below,
  // while "t" stays counted because "keep" is still in it.
  EXPECT_EQ(counts_of(conn(), "acct"), "inbox:5/0");

  auto r = remove_discarded_draft_rows_on(
      conn(), "acct", {core::MessageId{"d1"}, core::MessageId{"d2"}, core::MessageId{"unknown"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->removed_threads, std::vector<core::ThreadId>{core::ThreadId{"solo"}});
  EXPECT_EQ(r->updated_threads, std::vector<core::ThreadId>{core::ThreadId{"t"}});
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread WHERE thread_id = 'solo'"), 0);
  // The only edge came from d1's header and pointed to "solo", so it has to go with that thread.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_reference"), 0);
  EXPECT_EQ(counts_of(conn(), "acct"), "inbox:4/0");
  EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});

  // Identifiers that match no row are not an error: the call succeeds and reports nothing removed
  // or updated.
  auto nothing = remove_discarded_draft_rows_on(conn(), "acct", {core::MessageId{"nope"}});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, RowsRemoved{});
}

TEST_F(MessageRows, AFailedDraftRemovalLeavesTheDraft) {
  thread("solo");
  ASSERT_TRUE(upsert_message_tx(conn(), BatchMessage("d1", "solo").row()));
  // Leaves the thread empty once the draft is gone, so that its deletion is attempted and runs
  // into the trigger below.
  exec(conn(), "UPDATE thread SET message_count = 0 WHERE thread_id = 'solo'");
  exec(conn(),
       "CREATE TEMP TRIGGER inject BEFORE DELETE ON thread BEGIN SELECT RAISE(ABORT, "
       "'injected'); END");
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the draft
  // comes back only because the function rolls the whole transaction back.
  auto r = remove_discarded_draft_rows_on(conn(), "acct", {core::MessageId{"d1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(ids(), std::vector<std::string>{"d1"});
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(MessageRows, StarringReportsWhetherARowExists) {
  upsert(BatchMessage("m", "t"));
  // The repeated true checks that a flag already set still reports a found row; the result tells
  // whether the row exists, not whether its value changed.
  for (bool starred : {true, true, false}) {
    auto r = set_message_starred_on(conn(), "acct", core::MessageId{"m"}, starred);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(column("m", "is_starred"), starred ? "1" : "0");
  }
  // The identifier exists but under another account, so no row matches. That is a plain false, not
  // an error.
  auto other = set_message_starred_on(conn(), "acct2", core::MessageId{"m"}, true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(MessageRows, PostRemovalMaintenanceReportsABusyCheckpoint) {
  EXPECT_EQ(post_removal_maintenance(conn()), std::nullopt);
  // A reader holding a snapshot keeps the log from being truncated.
  Connection reader = testing::raw_open(db_.path(), nullptr);
  // BEGIN alone takes no lock in SQLite; the SELECT is what starts the read and fixes the
  // snapshot, and the open transaction holds it until the COMMIT.
  exec(reader, "BEGIN; SELECT count(*) FROM thread;");
  upsert(BatchMessage("m", "t"));
  EXPECT_EQ(post_removal_maintenance(conn()),
            "WAL checkpoint remained busy (a reader holds a snapshot)");
  exec(reader, "COMMIT");
  // VACUUM cannot run inside a transaction: the first warning, and no checkpoint.
  exec(conn(), "BEGIN");
  // The VACUUM step comes first, and its failure ends the maintenance with that warning.
  auto w = post_removal_maintenance(conn());
  ASSERT_TRUE(w);
  // Checks that the text starts with the prefix and leaves the rest, SQLite's own wording, open.
  EXPECT_EQ(w->rfind("VACUUM failed: ", 0), 0u) << *w;
  exec(conn(), "ROLLBACK");
}

}  // namespace
}  // namespace orlin::store
