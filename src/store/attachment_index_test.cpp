/*
 * Builds small mailboxes in an in-memory database and checks what list_page makes of them:
 * refusals, order, paging, filters, failure texts and the query plan. The fixture stores rows
 * through thread and message, then asks for a page through page when it should succeed or through
 * error when it should fail. Results are compared in the short form that ids gives, message id and
 * attachment id joined by a slash. The helpers share one connection, so rows add up within a test
 * and a write made between two pages is seen by the next one.
 */
#include "store/attachment_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store::attachment_index {
namespace {

using Strings = std::vector<std::string>;

// Builds one element of attach_json as text. Without a content id the field is JSON null and the
// part is listable; with one the part counts as inline. Values are pasted in unescaped, so a quote
// or backslash in an argument would break the JSON.
std::string att(const std::string& id, const std::string& name,
                std::optional<std::string> content_id = std::nullopt) {
  return R"({"attachment_id":")" + id + R"(","filename":")" + name +
         R"(","mime_type":"application/pdf","size_bytes":42,"content_id":)" +
         (content_id ? "\"" + *content_id + "\"" : std::string("null")) + "}";
}

class AttachmentIndexTest : public ::testing::Test {
 protected:
  // Labels are JSON text and the primary folder is a separate plain string, so a test can make a
  // folder key match through one of them and not the other.
  void thread(const std::string& id, const std::string& labels = R"(["inbox"])",
              const std::string& primary = "inbox", const std::string& account = "acct") {
    testing::ThreadSpec t;
    t.thread_id = id;
    t.account_id = account;
    t.labels_json = labels;
    t.primary_folder = primary;
    testing::insert_thread(c_, t);
  }
  // The account is set apart from the thread's, so a test can file a message under a thread of
  // another account. The position of an element in atts becomes its att_index; an empty list is
  // stored as "[]".
  void message(const std::string& id, const std::string& thread, std::int64_t date,
               const Strings& atts, const std::string& account = "acct") {
    testing::MessageSpec m;
    m.message_id = id;
    m.thread_id = thread;
    m.account_id = account;
    m.date_ms = date;
    m.subject = "About " + id;
    m.from_json = R"({"display_name":"Ann","email":"ann@x.org"})";
    m.attach_json = "[";
    for (std::size_t i = 0; i < atts.size(); ++i) m.attach_json += (i ? "," : "") + atts[i];
    m.attach_json += "]";
    testing::insert_message(c_, m);
  }
  // After an unexpected failure the test goes on with an empty page. The error is read only when
  // the expectation fails, because the streamed text is not evaluated otherwise.
  Page page(std::optional<std::string> account, std::optional<std::string> folder,
            std::uint32_t limit, std::optional<std::string> cursor = std::nullopt) {
    auto r = list_page(c_, account, folder, limit, cursor);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Page{};
  }
  // The message id is part of the key because tests reuse attachment ids such as "a" across
  // messages.
  static Strings ids(const Page& p) {
    Strings out;
    for (const auto& i : p.items) out.push_back(i.message_id + "/" + i.attachment_id);
    return out;
  }
  // The counterpart of page for calls that must fail. An unexpected success yields "<ok>", which
  // matches none of the expected texts.
  std::string error(std::optional<std::string> account, std::optional<std::string> folder,
                    std::uint32_t limit, std::optional<std::string> cursor = std::nullopt) {
    auto r = list_page(c_, account, folder, limit, cursor);
    EXPECT_FALSE(r);
    return r ? "<ok>" : r.error().display();
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(AttachmentIndexTest, Refusals) {
  thread("t");
  // The thread belongs to "acct", so this message itself is not listable. It is there to make
  // "mail-only" an account that list_page accepts, although this test does not insert it with
  // insert_account.
  message("m", "t", 1, {att("a", "x.pdf")}, "mail-only");
  EXPECT_EQ(error(std::nullopt, std::nullopt, 0), "limit must be 1..=200");
  EXPECT_EQ(error(std::nullopt, std::nullopt, 201), "limit must be 1..=200");
  EXPECT_TRUE(list_page(c_, std::nullopt, std::nullopt, 200, std::nullopt));
  // An empty id is refused, while an absent one means every account; the folder key below is
  // treated the same way.
  EXPECT_EQ(error(std::string(""), std::nullopt, 10), "account id is empty");
  EXPECT_EQ(error(std::string("ghost"), std::nullopt, 10), "no local account ghost");
  EXPECT_TRUE(list_page(c_, std::string("mail-only"), std::nullopt, 10, std::nullopt));
  // An account without mail is accepted too and must not be taken for an unknown one.
  testing::insert_account(c_, "registered", "r@x.org");
  EXPECT_TRUE(list_page(c_, std::string("registered"), std::nullopt, 10, std::nullopt));
  EXPECT_EQ(error(std::nullopt, std::string(""), 10), "folder key is empty");
  // In order: no JSON, a missing key, text after a complete object, a date given as a string, an
  // array one value short, and a repeated key.
  for (const char* bad : {"not json", R"({"date_ms":1,"message_id":"m"})",
                          R"({"date_ms":1,"message_id":"m","att_index":0} x)",
                          R"({"date_ms":"1","message_id":"m","att_index":0})", "[1,\"m\"]",
                          R"({"date_ms":1,"date_ms":1,"message_id":"m","att_index":0})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error(std::nullopt, std::nullopt, 10, std::string(bad)), "bad cursor");
  }
}

TEST_F(AttachmentIndexTest, PagesWithoutRepeatsOrGaps) {
  thread("t");
  message("m1", "t", 300, {att("a", "one.pdf"), att("b", "two.pdf")});
  // The inline image takes position 0 and the listable part position 1, since skipped parts keep
  // their place. The array cursor at the end of this test names position 0 of m2, a part that is
  // not listed, and still resumes at c.
  message("m2", "t", 200, {att("img", "logo.png", "logo@cid"), att("c", "three.pdf")});
  // Stored before m3a although it has the same date, so insertion order cannot pass for the order
  // by message id.
  message("m3b", "t", 100, {att("e", "five.pdf")});
  message("m3a", "t", 100, {att("d", "four.pdf")});

  auto first = page(std::nullopt, std::nullopt, 2);
  EXPECT_EQ(ids(first), (Strings{"m1/a", "m1/b"}));
  ASSERT_TRUE(first.next_cursor);
  // Positions count from 0, so b, the second attachment of m1, is 1.
  EXPECT_EQ(*first.next_cursor, R"({"date_ms":300,"message_id":"m1","att_index":1})");
  const auto& item = first.items[0];
  EXPECT_EQ(item.account_id, "acct");
  EXPECT_EQ(item.thread_id, "t");
  EXPECT_EQ(item.filename, "one.pdf");
  EXPECT_EQ(item.mime_type, "application/pdf");
  EXPECT_EQ(item.size_bytes, 42u);
  EXPECT_EQ(item.subject, "About m1");
  EXPECT_EQ(item.from_email, "ann@x.org");
  EXPECT_EQ(item.from_name, "Ann");
  EXPECT_EQ(item.date_ms, 300);
  EXPECT_EQ(to_wire(item).filename, "one.pdf");
  EXPECT_EQ(to_wire(item).message_id.text, "m1");

  // The inline image neither shows nor counts; equal dates list by message id.
  auto second = page(std::nullopt, std::nullopt, 2, first.next_cursor);
  EXPECT_EQ(ids(second), (Strings{"m2/c", "m3a/d"}));
  ASSERT_TRUE(second.next_cursor);
  auto third = page(std::nullopt, std::nullopt, 2, second.next_cursor);
  EXPECT_EQ(ids(third), Strings{"m3b/e"});
  EXPECT_EQ(third.next_cursor, std::nullopt);

  // Exactly a page's worth: no cursor.
  auto all = page(std::nullopt, std::nullopt, 5);
  EXPECT_EQ(all.items.size(), 5u);
  EXPECT_EQ(all.next_cursor, std::nullopt);

  // The array form of a cursor is read too.
  EXPECT_EQ(ids(page(std::nullopt, std::nullopt, 10, std::string(R"([200,"m2",0])"))),
            (Strings{"m2/c", "m3a/d", "m3b/e"}));
}

// 60 messages with ten parts each make 600 parts, of which 60 can be listed.
TEST_F(AttachmentIndexTest, ManyInlinePartsAndWritesBetweenPages) {
  thread("t");
  // Long runs of inline parts make the batches come back short of listable rows.
  for (int i = 0; i < 60; ++i) {
    Strings atts;
    for (int k = 0; k < 9; ++k) {
      atts.push_back(att("i" + std::to_string(k), "inline.png", "c" + std::to_string(k)));
    }
    atts.push_back(att("x", "file" + std::to_string(i) + ".pdf"));
    message("m" + std::to_string(1000 + i), "t", 1000 + i, atts);
  }
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto p = page(std::nullopt, std::nullopt, 7, cursor);
    for (const auto& id : ids(p)) EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    // The first page holds m1059 down to m1053, so its cursor stands at date 1053. Date 5000 sorts
    // before that and date 1 after it.
    if (pages == 0) {
      message("late-new", "t", 5000, {att("n", "new.pdf")});  // before the cursor: not seen
      message("late-old", "t", 1, {att("o", "old.pdf")});     // after it: listed
    }
    cursor = p.next_cursor;
    // The cap of 100 pages ends the loop if a cursor fails to advance.
    ++pages;
  } while (cursor && pages < 100);
  EXPECT_EQ(seen.size(), 61u);
  EXPECT_TRUE(seen.count("late-old/o"));
  EXPECT_FALSE(seen.count("late-new/n"));
  // 60 files and late-old make 61 items: eight pages of 7 hold 56, and the ninth holds the last 5.
  EXPECT_EQ(pages, 9);
}

TEST_F(AttachmentIndexTest, AccountAndFolderFilters) {
  thread("inbox-t", R"(["inbox"])", "inbox");
  // Matches "Work" by both primary folder and label, yet must be listed once; the next thread
  // matches by label alone.
  thread("work-primary", R"([{"custom":"Work"}])", "Work");
  thread("work-label", R"(["inbox",{"custom":"Work"}])", "inbox");
  thread("archived", R"(["archive"])", "archive");
  thread("other-t", R"(["inbox"])", "inbox", "other");
  message("m1", "inbox-t", 50, {att("a", "a.pdf")});
  message("m2", "work-primary", 40, {att("a", "a.pdf")});
  message("m3", "work-label", 30, {att("a", "a.pdf")});
  message("m4", "archived", 20, {att("a", "a.pdf")});
  message("m5", "other-t", 10, {att("a", "a.pdf")}, "other");
  // A message filed under a thread of another account is not listed.
  message("m6", "inbox-t", 5, {att("a", "a.pdf")}, "other");

  EXPECT_EQ(ids(page(std::nullopt, std::string("Work"), 10)), (Strings{"m2/a", "m3/a"}));
  // m3 appears here as well, because its thread has inbox as primary folder. m5 shows that a
  // folder key alone does not restrict the account.
  EXPECT_EQ(ids(page(std::nullopt, std::string("inbox"), 10)), (Strings{"m1/a", "m3/a", "m5/a"}));
  EXPECT_EQ(ids(page(std::nullopt, std::string("archive"), 10)), Strings{"m4/a"});
  EXPECT_EQ(ids(page(std::string("other"), std::nullopt, 10)), Strings{"m5/a"});
  EXPECT_EQ(ids(page(std::string("acct"), std::string("inbox"), 10)), (Strings{"m1/a", "m3/a"}));
  // Six messages are stored, but m6 names account "other" under a thread of "acct" and drops out.
  EXPECT_EQ(page(std::nullopt, std::nullopt, 10).items.size(), 5u);
}

TEST_F(AttachmentIndexTest, UnreadableMessagesFailThePage) {
  struct Case {
    const char* name;
    std::string attach_json;
    std::string from_json;
    std::string error;
  };
  const std::string from = R"({"email":"ann@x.org"})";
  // The first case fails inside the query, before a message id is known, hence the two spaces in
  // its text. The others fail on a row already read and name m.
  const Case kCases[] = {
      {"attachment list is not JSON", "[{", from, "message  is unreadable: malformed JSON"},
      {"element lacks a field", R"([{"attachment_id":"a","mime_type":"x","size_bytes":1}])", from,
       "message m is unreadable: attach_json: missing field `filename`"},
      {"blank attachment id", "[" + att(" ", "a.pdf") + "]", from,
       "message m is unreadable: attachment_id is empty"},
      {"sender unreadable", "[" + att("a", "a.pdf") + "]", R"({"name":"x"})",
       "message m is unreadable: from: missing field `email`"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // A fresh database for each case: the bad row of the case before would fail this page too, and
    // the ids t and m are used again.
    c_ = testing::open_v13_memory();
    thread("t");
    testing::MessageSpec m;
    m.message_id = "m";
    m.thread_id = "t";
    m.attach_json = k.attach_json;
    m.from_json = k.from_json;
    testing::insert_message(c_, m);
    EXPECT_EQ(error(std::nullopt, std::nullopt, 10), k.error);
  }
}

TEST_F(AttachmentIndexTest, PagesFindMessagesThroughTheIndexOfThoseWithAttachments) {
  // Otherwise a page reads every message row, bodies included, however few carry
  // attachments. The plan is taken of the very statements the pages run.
  thread("t");
  // The primary folder is "Projects", so the "Work" filter below can match only through the label.
  thread("u", R"(["inbox",{"custom":"Work"}])", "Projects");
  message("m1", "t", 10, {att("a", "a.pdf")});
  message("m2", "u", 20, {att("b", "b.pdf"), att("c", "c.pdf")});
  message("plain", "t", 30, {});
  Page first;
  const auto ran = testing::statements_run(c_, "json_each(m.attach_json)", [&] {
    first = page(std::nullopt, std::nullopt, 1);
    EXPECT_EQ(ids(first), (Strings{"m2/b"}));
    EXPECT_EQ(ids(page(std::string("acct"), std::string("Work"), 5, first.next_cursor)),
              (Strings{"m2/c"}));
  });
  // One statement for each page: the first without filter or cursor, the second with account,
  // folder and cursor, so both forms of the query are checked.
  ASSERT_EQ(ran.size(), 2u);
  for (const auto& sql : ran) {
    const auto plan = testing::query_plan(c_, sql);
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& step) {
      // SQLite writes "SCAN m USING INDEX" or "SEARCH m USING INDEX", and the leading space lets
      // either match.
      return step.find(" m USING INDEX idx_message_attach") != std::string::npos;
    })) << ::testing::PrintToString(plan);
  }
}

TEST(AttachmentIndexErrorTest, DatabaseErrorsByText) {
  EXPECT_EQ(map_sql(SqliteError{1, "malformed JSON"}).display(),
            "message  is unreadable: malformed JSON");
  // The text decides, not the code: the word "malformed" alone puts this error on the message
  // side.
  EXPECT_EQ(map_sql(SqliteError{11, "database disk image is malformed"}).display(),
            "message  is unreadable: database disk image is malformed");
  EXPECT_EQ(map_sql(SqliteError{5, "database is locked"}).display(),
            "store unavailable: database is locked");
}

}  // namespace
}  // namespace orlin::store::attachment_index
