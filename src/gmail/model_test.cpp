/*
 * Checks how Gmail JSON resources turn into the neutral message and thread values. The resource
 * tests build JSON text, mostly with message_json, run it through parse and hand the value to
 * parse_message or thread_to_header; the decoders for header text and address lists are also
 * called directly. Expected strings spell non-ASCII letters as UTF-8 byte escapes, so the
 * comparison is on exact bytes.
 */
#include "gmail/model.h"

#include <gtest/gtest.h>

#include "gmail/codecs.h"

namespace orlin::gmail {
namespace {

using core::FolderRole;
using core::json::Value;

Value parse(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return std::move(*v);
}

TEST(GmailModel, HeaderTextAndAddressLists) {
  EXPECT_EQ(decode_header_text("  plain  "), "  plain  ");
  EXPECT_EQ(decode_header_text(""), "");
  EXPECT_EQ(decode_header_text("=?UTF-8?Q?Ren=C3=A9?="), "Ren\xc3\xa9");

  // Six pieces go in and four come out: "undisclosed-recipients:;" and "<>" hold no address. The
  // comma in "Doe, John" is protected by its quotes, the one in the third name by its encoded
  // word, where "_" stands for a space.
  auto list = parse_address_list(
      R"(a@x.org, "Doe, John" <j@x.org>, =?UTF-8?Q?Ren=C3=A9,_M?= <r@x.org>, undisclosed-recipients:;, <>, Bob <B@X.org>)");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (core::EmailAddress{std::nullopt, "a@x.org"}));
  EXPECT_EQ(list[1], (core::EmailAddress{"Doe, John", "j@x.org"}));
  EXPECT_EQ(list[2].email, "r@x.org");
  EXPECT_EQ(list[2].display_name, "Ren\xc3\xa9, M");
  EXPECT_EQ(list[3], (core::EmailAddress{"Bob", "B@X.org"}));
}

// `labels` and `headers` are pasted in as ready JSON array items, so the caller writes the quotes
// and commas; an empty string gives an empty array. `extra` lands after the payload's closing
// brace, at message level, and has to start with a comma. The snippet contains the id, which lets
// a test tell whose snippet was taken.
std::string message_json(const std::string& id, const std::string& labels,
                         const std::string& headers, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","threadId":"t1","labelIds":[)" + labels +
         R"(],"snippet":"snip )" + id +
         R"(","internalDate":"1700000000000","payload":{"mimeType":"text/plain","headers":[)" +
         headers + R"(],"body":{"data":")" + encode_base64url(std::string_view("body")) + R"("}})" +
         extra + "}";
}

TEST(GmailModel, MessageFieldsLabelsAndFlags) {
  auto m = parse_message(
      parse(message_json(
          "m1", R"("UNREAD","CATEGORY_SOCIAL","INBOX","IMPORTANT","CATEGORY_SOCIAL")",
          R"({"name":"From","value":"A <a@x>, B <b@x>"},{"name":"Subject","value":"Hi"},)"
          R"({"name":"To","value":"c@x"},{"name":"Reply-To","value":"r@x, s@x"},)"
          R"({"name":"Message-ID","value":"<id@x>"},{"name":"List-Id","value":"L <list.x>"},)"
          R"({"name":"Date","value":"Tue, 14 Nov 2023 23:13:20 +0100"})")),
      "acct", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id.text, "gml/m1");
  EXPECT_EQ(m->thread_id.text, "gml/t1");
  EXPECT_EQ(m->from, (core::EmailAddress{"A", "a@x"}));
  EXPECT_EQ(m->reply_to, (core::EmailAddress{std::nullopt, "r@x"}));
  EXPECT_EQ(m->subject, "Hi");
  EXPECT_EQ(m->message_id_header, "<id@x>");
  EXPECT_EQ(m->list_id, "list.x");
  EXPECT_EQ(m->body_text, "body");
  EXPECT_FALSE(m->is_read);
  EXPECT_EQ(m->importance, core::MessageImportance::High);
  // UNREAD shows up as is_read instead of a label, the repeated CATEGORY_SOCIAL is kept once, and
  // Inbox stands first although the input lists it after the category. IMPORTANT sets the
  // importance and stays a label too.
  EXPECT_EQ(m->labels,
            (std::vector<FolderRole>{FolderRole::Kind::Inbox, FolderRole::custom("CATEGORY_SOCIAL"),
                                     FolderRole::custom("IMPORTANT")}));
  // 23:13:20 at +0100 is 22:13:20 UTC, which is 1700000000 seconds after the epoch; internalDate
  // holds the same instant in milliseconds.
  EXPECT_EQ(m->date, core::Instant(std::chrono::seconds(1700000000)));
  EXPECT_EQ(m->body_rev, 1);

  // No From, no Date: the placeholder sender and the internal date.
  auto bare = parse_message(parse(message_json("m2", R"("STARRED")", "")), "acct", 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->from.email, "unknown-sender@sender.invalid");
  EXPECT_EQ(bare->date, core::Instant(std::chrono::milliseconds(1700000000000)));
  EXPECT_TRUE(bare->is_starred);
  // STARRED only sets the flag; with no other label left, the message gets the Archive role.
  EXPECT_EQ(bare->labels, std::vector<FolderRole>{FolderRole::Kind::Archive});

  EXPECT_FALSE(parse_message(parse(R"({"id":"x"})"), "acct", 0));
  // The report type sits in the payload's mimeType and there are no headers, so the label has to
  // come from there, and it must appear once.
  auto report = parse(
      R"({"id":"d","threadId":"t","payload":{"mimeType":"multipart/report; report-type=delivery-status"}})");
  auto dsn = parse_message(report, "acct", 0);
  ASSERT_TRUE(dsn);
  EXPECT_EQ(
      std::count(dsn->labels.begin(), dsn->labels.end(), FolderRole::custom("delivery-status")), 1);
}

// Names and subjects written as several base64 encoded-words with "=" padding read whole, as
// the MIME library reads them; a message keeps the parser's own reading of its subject where
// it differs (stores written before hold it).
TEST(GmailModel, TextWrittenAsSeveralBase64WordsReadsWhole) {
  // Padding is what separates the cases. "SsO8cmdlbiA=" ends in "=", so the parser's own reading
  // loses the encoded word after it, and `earlier` holds that shorter text. The third case splits
  // the same name after nine bytes, which needs no padding, and both readings agree.
  const struct {
    const char* value;
    const char* want;
    const char* earlier;  // none when the parser reads it whole
  } cases[] = {
      {"=?UTF-8?B?SsO8cmdlbiA=?= =?UTF-8?B?TcO8bGxlcg==?=", "J\xc3\xbcrgen M\xc3\xbcller",
       "J\xc3\xbcrgen "},
      {"Re: =?UTF-8?B?w4U=?= =?UTF-8?B?w4U=?= done", "Re: \xc3\x85\xc3\x85 done",
       "Re: \xc3\x85 done"},
      {"=?UTF-8?B?SsO8cmdlbiBN?= =?UTF-8?B?w7xsbGVy?=", "J\xc3\xbcrgen M\xc3\xbcller", nullptr},
      {"=?UTF-8?Q?Ren=C3=A9?=", "Ren\xc3\xa9", nullptr},
      {"plain", "plain", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(decode_header_text(c.value), c.want);
    const std::string v = c.value;
    auto m = parse_message(parse(message_json("m1", R"("INBOX")",
                                              R"({"name":"From","value":")" + v +
                                                  R"( <a@x>"},)"
                                                  R"({"name":"Subject","value":")" +
                                                  v + R"("})")),
                           "acct", 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject, c.want);
    // earlier_subject is set only where the two readings differ, so a null `earlier` expects an
    // empty optional.
    EXPECT_EQ(m->earlier_subject, c.earlier ? std::optional<std::string>(c.earlier) : std::nullopt);
    EXPECT_EQ(m->from, (core::EmailAddress{c.want, "a@x"}));
    auto h = thread_to_header(
        parse(R"({"id":"t1","messages":[)" +
              message_json("m1", R"("INBOX")", R"({"name":"Subject","value":")" + v + R"("})") +
              "]}"),
        "acct");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->subject, c.want);
  }
}

TEST(GmailModel, ThreadHeadersSummariseTheirMessages) {
  auto thread = parse(
      R"({"id":"t1","messages":[)" +
      message_json("m1", R"("INBOX")", R"({"name":"From","value":"A <a@x>"})") + "," +
      message_json("m2", R"("UNREAD","STARRED")",
                   R"({"name":"From","value":"B <b@x>"},{"name":"Subject","value":"Second"})") +
      "," +
      message_json(
          "m3", R"("UNREAD","IMPORTANT")",
          R"({"name":"From","value":"A again <a@x>, <A@x>"},{"name":"Subject","value":"Third"})",
          R"(,"filename":"")") +
      "]}");
  auto h = thread_to_header(thread, "acct");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->thread_id.text, "gml/t1");
  // m1 has no Subject, so the first one found, m2's, names the thread, while the snippet comes
  // from the last message.
  EXPECT_EQ(h->subject, "Second");
  EXPECT_EQ(h->snippet, "snip m3");
  // Addresses are compared with case: the second a@x is dropped and the first name "A" stays, but
  // A@x counts as another participant.
  EXPECT_EQ(h->participants,
            (std::vector<core::EmailAddress>{{"A", "a@x"}, {"B", "b@x"}, {std::nullopt, "A@x"}}));
  EXPECT_EQ(h->message_count, 3u);
  EXPECT_EQ(h->unread_count, 2u);
  EXPECT_TRUE(h->starred);
  EXPECT_EQ(h->importance, core::MessageImportance::High);
  EXPECT_EQ(h->labels,
            (std::vector<FolderRole>{FolderRole::Kind::Inbox, FolderRole::custom("IMPORTANT")}));
  EXPECT_EQ(h->last_message_at, core::Instant(std::chrono::milliseconds(1700000000000)));

  auto undated = thread_to_header(parse(R"({"id":"t","messages":[{"id":"m"}]})"), "acct");
  ASSERT_TRUE(undated);
  EXPECT_EQ(undated->last_message_at, core::Instant{});
  EXPECT_EQ(undated->labels, std::vector<FolderRole>{FolderRole::Kind::Archive});
  EXPECT_FALSE(thread_to_header(parse(R"({"id":"t","messages":[]})"), "acct"));
  EXPECT_FALSE(thread_to_header(parse(R"({"messages":[{"id":"m"}]})"), "acct"));
}

}  // namespace
}  // namespace orlin::gmail
