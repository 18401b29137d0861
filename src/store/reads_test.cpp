/*
 * Exercises the store's read calls against a database that is filled first through the batch
 * writer and then, where a state is needed that the writer is not asked for, by raw SQL updates. A
 * typical test stores threads and messages, reads them back and compares whole values, identifiers
 * in order, or the error's kind and text. The paging tests feed the last row of one page into the
 * next call, and one test inspects the query plan of the statements the pages run. Several tests
 * change rows between two reads, so their steps depend on the order in which they stand.
 */
#include "store/reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/delta.h"
#include "store/mail_test_support.h"
#include "store/messages.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::BatchMessage;
using testing::BatchThread;
using testing::exec;
using testing::MailDb;

// GoogleTest builds a new fixture object for each test, so rows and raw updates made through db_
// in one test are not carried by the fixture into the next.
class Reads : public ::testing::Test {
 protected:
  // Stores threads and messages through the batch writer.
  void store(std::vector<ThreadRow> threads, std::vector<MessageRow> messages,
             std::string account = "acct") {
    // The delta is applied under the account given here, while rows carry their own account from
    // the builders. A test that stores for "acct2" therefore names it twice, once on the thread
    // builder and once as the last argument.
    StoreDelta d;
    d.account_id = account;
    d.mailbox = "INBOX";
    d.cursor = testing::imap_cursor("INBOX");
    d.threads = std::move(threads);
    d.messages = std::move(messages);
    auto r = apply_delta_on(conn(), d, {}, {});
    // A fatal assertion leaves this helper only; the calling test runs on after a failed store, so
    // its later failures may just be consequences of this one.
    ASSERT_TRUE(r) << r.error().display();
  }
  // Reduces a page to its thread identifiers in page order. A failed read is recorded as a test
  // failure and yields an empty list, so a test expecting an empty page still cannot pass on an
  // error.
  std::vector<std::string> page_ids(const StoreResult<std::vector<MissingBodyRow>>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : *r) out.push_back(row.thread_id.text);
    }
    return out;
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(Reads, AStoredMessageReadsBackAsWritten) {
  MessageRow row = BatchMessage("m", "t").text("hello").html("<p>hello</p>").header("<m@x>").row();
  // A reference into the row, so the assignments below change what is stored and not a copy.
  auto& m = row.message;
  m.to = {{"Bo", "bo@example.org"}};
  m.cc = {{std::nullopt, "cy@example.org"}};
  m.bcc = {{std::nullopt, "di@example.org"}};
  m.reply_to = core::EmailAddress{std::nullopt, "reply@example.org"};
  // A negative time checks that dates before the epoch survive the round trip through the signed
  // millisecond column.
  m.date = testing::at_ms(-1);
  m.inline_attachments = {{"i1", "logo.png", "image/png", 5, "cid1"}};
  m.attachments = {{"a1", "report.pdf", "application/pdf", 100, std::nullopt}};
  m.in_reply_to = "<parent@x>";
  m.list_id = "list.example";
  m.labels = {K::Inbox, FolderRole::custom("Work")};
  m.importance = core::MessageImportance::High;
  m.is_starred = true;
  m.body_rev = 1;
  row.list_unsubscribe = "<mailto:u@x>";
  row.list_unsubscribe_post = "List-Unsubscribe=One-Click";
  row.authentication_results = "spf=pass";
  store({BatchThread("t").row()}, {row});

  // The three header values set on the row beside the message come back inside the message, so the
  // expected value is the written message with those fields copied in. Comparing whole messages
  // makes a column lost on either path show up.
  core::Message want = m;
  want.list_unsubscribe = row.list_unsubscribe;
  want.list_unsubscribe_post = row.list_unsubscribe_post;
  want.authentication_results = row.authentication_results;
  auto got = thread_messages_on(conn(), "acct", core::ThreadId{"t"});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], want);
  // The same row read by its identifier must convert to the same value as when read through its
  // thread.
  auto one = stored_message_on(conn(), core::MessageId{"m"});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, want);
  auto refs = message_attachment_refs_on(conn(), "acct", core::MessageId{"m"});
  ASSERT_TRUE(refs && *refs);
  EXPECT_EQ((*refs)->first, m.inline_attachments);
  EXPECT_EQ((*refs)->second, m.attachments);
  // Another account sees nothing of it.
  EXPECT_EQ(thread_messages_on(conn(), "acct2", core::ThreadId{"t"})->size(), 0u);
  EXPECT_EQ(*message_attachment_refs_on(conn(), "acct2", core::MessageId{"m"}), std::nullopt);
  // This lookup takes no account, so an unknown identifier is the case that yields nothing; it is
  // an empty optional and not an error.
  EXPECT_EQ(*stored_message_on(conn(), core::MessageId{"nope"}), std::nullopt);
}

// The rows are stored as b, a, c but read as c, a, b: c has the earliest date, and a and b share
// the builder's default date, so their identifiers decide.
TEST_F(Reads, MessagesAreOrderedAndReplyToReadsEitherNull) {
  store({BatchThread("t").row()}, {BatchMessage("b", "t").row(), BatchMessage("a", "t").row(),
                                   BatchMessage("c", "t").at(500).row()});
  // This is the JSON text null inside the column, as distinct from an SQL NULL. It must read as no
  // address instead of failing as unparseable.
  exec(conn(), "UPDATE message SET reply_to_json = 'null' WHERE message_id = 'a'");
  // A bare JSON string is accepted as well as the structured form, and reads as an address without
  // a display name.
  exec(conn(), "UPDATE message SET reply_to_json = '\"r@x\"' WHERE message_id = 'b'");
  auto got = thread_messages_on(conn(), "acct", core::ThreadId{"t"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].message_id.text, "c");
  EXPECT_EQ((*got)[1].message_id.text, "a");
  EXPECT_EQ((*got)[1].reply_to, std::nullopt);
  EXPECT_EQ((*got)[2].reply_to, (core::EmailAddress{std::nullopt, "r@x"}));
  EXPECT_EQ((*got)[0].reply_to, std::nullopt);
}

TEST_F(Reads, UnreadableColumnsNameTheRowAndTheColumn) {
  struct Case {
    const char* update;
    const char* text;  // the start of the Corrupt text
  };
  // Each update breaks one row in place. The second breaks two columns and expects from_json in
  // the text, which pins which of them is reported first. The last is the largest signed 64-bit
  // value: it fits the column but cannot be converted to a date.
  const std::vector<Case> cases = {
      {"importance = 'High'", "message m: unparseable importance: High"},
      {"from_json = '{', attach_json = '{'", "message m: unparseable from_json: "},
      {"attach_json = '[1]'", "message m: unparseable attach_json: "},
      {"labels_json = '[\"nope\"]'", "message m: unparseable labels_json: "},
      {"date_ms = 9223372036854775807", "message m: unparseable date_ms: 9223372036854775807"},
  };
  store({BatchThread("t").row()}, {BatchMessage("m", "t").row()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // The savepoint gives each case an intact row. Without it the damage would pile up, and a
    // later case could report the column broken by an earlier one.
    exec(conn(), "SAVEPOINT s");
    exec(conn(), std::string("UPDATE message SET ") + c.update);
    auto r = thread_messages_on(conn(), "acct", core::ThreadId{"t"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The JSON cases need it because the parser's detail follows the expected text.
    EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
    // Rolling back to a savepoint leaves it open, so it must also be released before the next case
    // opens one of the same name.
    exec(conn(), "ROLLBACK TO s; RELEASE s");
  }
  exec(conn(), "UPDATE thread SET importance = 'urgent'");
  auto h = thread_headers_on(conn(), "acct", {core::ThreadId{"t"}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "thread t: unparseable importance: urgent");
}

TEST_F(Reads, HeadersFollowTheRequestAndDeriveTheStar) {
  store({BatchThread("a").counts(3, 1).with_attachment().row(), BatchThread("b").row()},
        {BatchMessage("m", "a").row()});
  store({BatchThread("other").account("acct2").row()}, {}, "acct2");
  // Of the four requests, "x" has no row and "other" belongs to acct2, so both are skipped without
  // an error. The repeated "a" is answered twice, which leaves two equal headers.
  auto ids = std::vector<core::ThreadId>{core::ThreadId{"a"}, core::ThreadId{"x"},
                                         core::ThreadId{"other"}, core::ThreadId{"a"}};
  auto h = thread_headers_on(conn(), "acct", ids);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0], (*h)[1]);
  // Only one message is stored for this thread, so 3 shows that the header reports the thread's
  // own count and does not count message rows.
  EXPECT_EQ((*h)[0].message_count, 3u);
  EXPECT_TRUE((*h)[0].has_attachment);
  EXPECT_FALSE((*h)[0].starred);
  // Only the message is starred here, yet the thread's header changes with it, and changes back
  // once its single message is unstarred.
  ASSERT_TRUE(set_message_starred_on(conn(), "acct", core::MessageId{"m"}, true));
  EXPECT_TRUE((*thread_headers_on(conn(), "acct", {core::ThreadId{"a"}}))[0].starred);
  ASSERT_TRUE(set_message_starred_on(conn(), "acct", core::MessageId{"m"}, false));
  EXPECT_FALSE((*thread_headers_on(conn(), "acct", {core::ThreadId{"a"}}))[0].starred);
  // 4294967296 is one more than an unsigned 32-bit count can hold. It must fail as an SQLite
  // conversion error, not be cut down to 0 and not be reported as Corrupt.
  exec(conn(), "UPDATE thread SET message_count = 4294967296 WHERE thread_id = 'a'");
  auto big = thread_headers_on(conn(), "acct", {core::ThreadId{"a"}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(Reads, FolderListsMatchLabelsExactly) {
  store({BatchThread("b").labels({FolderRole::custom("Work")}).row(),
         BatchThread("a").labels({K::Inbox, FolderRole::custom("Work")}).row(),
         BatchThread("c").labels({FolderRole::custom("work")}).row()},
        {});
  // "work" differs from "Work" only in case and must not match, so c is left out. The result is a,
  // b although b was stored first.
  auto got = list_thread_ids_for_folder_on(conn(), "acct", FolderRole::custom("Work"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<core::ThreadId>{core::ThreadId{"a"}, core::ThreadId{"b"}}));
  // One unreadable label list fails the whole call, even though c is not known to be in the inbox
  // and a is. A partial list would hide the damage.
  exec(conn(), "UPDATE thread SET labels_json = 'x' WHERE thread_id = 'c'");
  auto bad = list_thread_ids_for_folder_on(conn(), "acct", K::Inbox);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("thread c: unparseable labels_json: ", 0), 0u);
  // The whole account, whatever the labels (even unreadable ones), and no other account.
  store({BatchThread("o").account("acct2").row()}, {});
  auto all = list_thread_ids_on(conn(), "acct");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<core::ThreadId>{core::ThreadId{"a"}, core::ThreadId{"b"},
                                               core::ThreadId{"c"}}));
}

TEST_F(Reads, ReferencesAreQueriedOncePerValueAndSorted) {
  store({BatchThread("t2").row(), BatchThread("t1").row()},
        {BatchMessage("m1", "t1").header("<b@x>").row(),
         BatchMessage("m2", "t2").header("<a@x>").row()});
  store({BatchThread("o").account("acct2").row()},
        {BatchMessage("m3", "o").account("acct2").header("<c@x>").row()}, "acct2");
  // The value asked for twice gives one edge, and the one whose thread belongs to acct2 gives
  // none. Sorting goes by Message-ID first, so "<a@x>" with t2 precedes "<b@x>" with t1.
  auto got = thread_ids_for_references_on(conn(), "acct", {"<b@x>", "<b@x>", "<a@x>", "<c@x>"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::pair<std::string, core::ThreadId>>{
                      {"<a@x>", core::ThreadId{"t2"}}, {"<b@x>", core::ThreadId{"t1"}}}));
}

TEST_F(Reads, ThreadsStoringFewerMessagesThanTheyCountAreMissingContent) {
  // A header committed with its new count before all of its messages: "short" counts three
  // and stores two (both with bodies); "whole" and "more" store at least what they count.
  store({BatchThread("short").counts(3, 0).at(3000).row(),
         BatchThread("whole").counts(2, 0).at(2000).row(),
         BatchThread("more").counts(1, 0).at(1000).row()},
        {BatchMessage("s1", "short").text("x").row(), BatchMessage("s2", "short").text("x").row(),
         BatchMessage("w1", "whole").text("x").row(), BatchMessage("w2", "whole").text("x").row(),
         BatchMessage("o1", "more").text("x").row(), BatchMessage("o2", "more").text("x").row()});
  // Every stored message has a body, so only the count can select a thread: 2 stored is below 3
  // counted for "short", while 2 against 2 and 2 against 1 are enough.
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_account_on(conn(), "acct", {}, 10)),
            std::vector<std::string>{"short"});
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_on(conn(), "acct", K::Inbox, {}, 10)),
            std::vector<std::string>{"short"});
}

TEST_F(Reads, MissingContentTakesExactlyTheThreadsOwedABodyAfterTheirRowsChange) {
  // Each thread's messages decide alone; the page must answer the same once a body lands or
  // goes, as the owed messages are found by an index that follows the rows.
  struct Case {
    const char* thread;
    std::uint32_t counted;
    std::vector<MessageRow> messages;
    bool owed;
  };
  // A bodiless message at revision 1 is excused when another message of its thread has a body, but
  // not when it stands alone; one left at the builder's default revision keeps its thread owed
  // either way. A thread that counts and stores nothing is owed although 0 is not below 0. HTML
  // without plain text satisfies a Gmail thread even before resolution.
  const std::vector<Case> cases = {
      {"all-bodiless-rev1", 1, {BatchMessage("a1", "all-bodiless-rev1").rev(1).row()}, true},
      {"bodiless-rev1-beside-body",
       2,
       {BatchMessage("b1", "bodiless-rev1-beside-body").rev(1).row(),
        BatchMessage("b2", "bodiless-rev1-beside-body").html("<p>x</p>").row()},
       false},
      {"bodiless-rev0-beside-body",
       2,
       {BatchMessage("c1", "bodiless-rev0-beside-body").row(),
        BatchMessage("c2", "bodiless-rev0-beside-body").html("<p>x</p>").row()},
       true},
      {"counts-none-stores-none", 0, {}, true},
      {"html-only", 1, {BatchMessage("d1", "html-only").html("<p>x</p>").row()}, false},
      {"gml/html-rev0", 1, {BatchMessage("e1", "gml/html-rev0").html("<p>x</p>").row()}, false},
  };
  std::vector<ThreadRow> threads;
  std::vector<MessageRow> messages;
  std::vector<std::string> owed;
  std::int64_t at = 10000;
  for (const auto& c : cases) {
    // Dates fall by one per case, so newest first is the order of the cases and the owed names can
    // be compared without sorting.
    threads.push_back(BatchThread(c.thread).counts(c.counted, 0).at(at--).row());
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    if (c.owed) owed.push_back(c.thread);
  }
  store(threads, messages);
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_account_on(conn(), "acct", {}, 10)), owed);

  // The owed message of one thread gets its body; a stored body of another is cleared.
  exec(conn(), "UPDATE message SET body_text = 'x' WHERE message_id = 'c1'");
  // Clearing the revision along with the HTML leaves the thread's only message as one that was
  // never filled. Both updates bypass the batch writer, so the page has to follow the rows
  // themselves.
  exec(conn(), "UPDATE message SET body_html = NULL, body_rev = 0 WHERE message_id = 'd1'");
  // "bodiless-rev0-beside-body" drops out because both its messages now have bodies. "html-only"
  // joins at the end because its date is older than those of the other two.
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_account_on(conn(), "acct", {}, 10)),
            (std::vector<std::string>{"all-bodiless-rev1", "counts-none-stores-none",
                                      "html-only"}));
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_on(conn(), "acct", K::Inbox, {}, 10)),
            (std::vector<std::string>{"all-bodiless-rev1", "counts-none-stores-none",
                                      "html-only"}));
}

TEST_F(Reads, OwedThreadsOfAFolderAreTheOnesCarryingItsLabelWhateverTheirHomeFolder) {
  // "bare" stores a header alone; "archived" too, labelled Archive and Inbox (its home is
  // the inbox); "short" stores one of its two messages; "whole" stores its one; "sent"
  // stores nothing but is not labelled Inbox; "other" is another account's.
  store({BatchThread("bare").row(), BatchThread("archived").labels({K::Archive, K::Inbox}).row(),
         BatchThread("short").counts(2, 0).row(), BatchThread("whole").row(),
         BatchThread("sent").labels({K::Sent}).row()},
        {BatchMessage("s1", "short").text("x").row(), BatchMessage("w1", "whole").text("x").row()});
  store({BatchThread("other").account("acct2").row()}, {}, "acct2");
  const auto ids = [&](K folder) {
    auto r = list_owed_thread_ids_for_folder_on(conn(), "acct", FolderRole(folder));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r) {
      for (const auto& id : *r) out.push_back(id.text);
    }
    return out;
  };
  EXPECT_EQ(ids(K::Inbox), (std::vector<std::string>{"archived", "bare", "short"}));
  // The home folder of "archived" is the inbox, so finding it here shows that this list goes by
  // labels, unlike the folder page, which goes by home folder.
  EXPECT_EQ(ids(K::Archive), std::vector<std::string>{"archived"});
  EXPECT_EQ(ids(K::Sent), std::vector<std::string>{"sent"});
  EXPECT_EQ(ids(K::Trash), std::vector<std::string>{});
  // Labels that cannot be read are none: that thread carries no folder, the others still
  // list.
  exec(conn(), "UPDATE thread SET labels_json = 'x' WHERE thread_id = 'bare'");
  // The plain folder list fails with Corrupt on such a thread; this one passes over it and still
  // answers for the rest.
  EXPECT_EQ(ids(K::Inbox), (std::vector<std::string>{"archived", "short"}));
}

TEST_F(Reads, MissingContentPagesFindOwedMessagesThroughTheirIndex) {
  // Without the partial index (its WHERE drifted from the pages' subquery, say) the pages
  // still answer, but read every message row of the account to find nothing owed. The plan
  // is taken of the very statements the pages run.
  const auto ran = testing::statements_run(conn(), "FROM thread t", [&] {
    EXPECT_TRUE(list_threads_missing_messages_page_account_on(conn(), "acct", {}, 10));
    EXPECT_TRUE(list_threads_missing_messages_page_on(conn(), "acct", K::Inbox, {}, 10));
  });
  // One statement is expected from each of the two calls. Without this check an empty capture
  // would let the loop below pass having examined nothing.
  ASSERT_EQ(ran.size(), 2u);
  for (const auto& sql : ran) {
    // The list of owed threads is read from the index alone ("SCAN m" of the index, not of
    // the table); the per-thread checks may use it too, which proves nothing of the list.
    const auto plan = testing::query_plan(conn(), sql);
    // SQLite writes a keyed lookup as SEARCH and a plain table scan without an index name, so
    // requiring both SCAN and the index name accepts neither of them.
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& step) {
      return step.starts_with("SCAN m ") && step.find("idx_message_body_owed") != std::string::npos;
    })) << ::testing::PrintToString(plan);
  }
}

TEST_F(Reads, MissingContentPagesWalkNewestFirstWithoutGapsOrRepeats) {
  // Threads without bodies at times 5, 5, 4, 3; one with a body; a Gmail thread with only
  // unresolved text; the same in an IMAP thread (not missing).
  store({BatchThread("a").at(5000).row(), BatchThread("b").at(5000).row(),
         BatchThread("c").at(4000).row(), BatchThread("d").at(3000).labels({K::Sent}).row(),
         BatchThread("full").at(6000).row(), BatchThread("gml/g").at(2000).row(),
         BatchThread("gml/ok").at(2000).row(), BatchThread("imap").at(2000).row()},
        {BatchMessage("m", "c").row(), BatchMessage("f", "full").text("x").row(),
         BatchMessage("gml/1", "gml/g").text("plain").row(),
         BatchMessage("gml/2", "gml/ok").text("plain").rev(1).row(),
         BatchMessage("i", "imap").text("plain").row()});
  std::vector<std::string> walked;
  std::optional<MissingBodyRow> after;
  // The bound ends the test if the cursor ever stops advancing. With a limit of 2 the pages are b
  // and a, then c and d, then gml/g, then an empty one that ends the walk.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = list_threads_missing_messages_page_account_on(conn(), "acct", after, 2);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const auto& r : *page) walked.push_back(r.thread_id.text);
    // The last row seen is the position of the next page, which starts strictly after it. Taking
    // it is valid only because an empty page has already left the loop.
    after = page->back();
  }
  // Threads a and b share a time, so the identifier breaks the tie, descending like the time. The
  // page boundary after d also shows that nothing is repeated or skipped.
  EXPECT_EQ(walked, (std::vector<std::string>{"b", "a", "c", "d", "gml/g"}));
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_on(conn(), "acct", K::Sent, {}, 10)),
            std::vector<std::string>{"d"});
  // A limit of zero is a valid request for an empty page, not an error and not a request without
  // limit.
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_account_on(conn(), "acct", {}, 0)),
            std::vector<std::string>{});
  EXPECT_EQ(page_ids(list_threads_missing_messages_page_account_on(conn(), "acct2", {}, 10)),
            std::vector<std::string>{});
  // 1 shifted left by 63 is 9223372036854775808, one above the largest signed 64-bit value. Passed
  // on as a signed number it would turn negative, which SQLite takes as no limit at all.
  auto too_big =
      list_threads_missing_messages_page_on(conn(), "acct", K::Inbox, {}, std::uint64_t{1} << 63);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(),
            "sqlite error: list_threads_missing_messages_page: limit 9223372036854775808 > i64");
}

TEST_F(Reads, AttachmentMetadataPage) {
  // "flagged" has a body but no metadata and is listed; "flagged-nobody" has no body yet and is
  // not. "cid" carries no attachment flag and qualifies through its HTML alone, where the
  // upper-case "CID:" must match too.
  store({BatchThread("flagged").at(5000).with_attachment().row(),
         BatchThread("flagged-nobody").at(4000).with_attachment().row(),
         BatchThread("cid").at(3000).row(), BatchThread("cid-described").at(2000).row(),
         BatchThread("described").at(1000).with_attachment().row()},
        {BatchMessage("1", "flagged").text("see attached").row(),
         BatchMessage("2", "flagged-nobody").row(),
         BatchMessage("3", "cid").html("<img src=\"CID:logo\">").row(),
         BatchMessage("4", "cid-described").html("<img src=\"cid:logo\">").row(),
         BatchMessage("5", "described").text("x").attachment("a.pdf").row()});
  // Describes the inline part that message 4 refers to, with the content identifier "logo" equal
  // to the one in its HTML. Without this row change the thread would qualify just as "cid" does.
  exec(
      conn(),
      R"(UPDATE message SET inline_attach_json = '[{"attachment_id":"i","filename":"logo.png","mime_type":"image/png","size_bytes":1,"content_id":"logo"}]' WHERE message_id = '4')");
  EXPECT_EQ(page_ids(list_threads_missing_attach_meta_page_on(conn(), "acct", {}, 10)),
            (std::vector<std::string>{"flagged", "cid"}));
}

}  // namespace
}  // namespace orlin::store
