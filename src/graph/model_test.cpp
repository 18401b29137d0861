/*
 * Checks the Graph message mapping, the thread headers and the URL and Base64 codecs against small
 * literals. Message tests turn JSON text into a Value through one helper, hand it to the function
 * under test and compare the fields of the result. The cases lean towards fallbacks and malformed
 * input, because the mapping reports no errors and a wrong default would otherwise go unnoticed.
 * The tests share no state and can run in any order.
 */
#include "graph/model.h"

#include <gtest/gtest.h>

namespace orlin::graph {
namespace {

using core::FolderRole;
using core::json::Value;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// A literal that does not parse is reported with its text, and the test goes on with a default
// Value.
Value json(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// An id is the least a message needs. This pins the default of the other fields, including the
// thread id falling back to the message id and the date to the epoch.
TEST(GraphMessage, BareIdMapsToDefaults) {
  auto m = parse_message(json(R"({"id":"AAk="})"), "acct");
  // Has to be fatal, as the lines below dereference `m`.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id.text, "gph/AAk=");
  EXPECT_EQ(m->thread_id.text, "gph/AAk=");
  EXPECT_EQ(m->account_id.text, "acct");
  EXPECT_EQ(m->from.email, kPlaceholderSender);
  EXPECT_FALSE(m->from.display_name);
  EXPECT_TRUE(m->to.empty());
  EXPECT_FALSE(m->body_html);
  EXPECT_FALSE(m->body_text);
  EXPECT_TRUE(m->labels.empty());
  EXPECT_FALSE(m->is_read);
  EXPECT_FALSE(m->is_starred);
  EXPECT_EQ(m->importance, core::MessageImportance::Normal);
  EXPECT_EQ(m->date, core::Instant{});
  EXPECT_TRUE(kPlaceholderSender.ends_with(".invalid"));
}

// A numeric id is refused like a missing one; it is not converted to text.
TEST(GraphMessage, WithoutStringIdIsAbsent) {
  EXPECT_FALSE(parse_message(json(R"({"id":5,"subject":"x"})"), "a"));
  EXPECT_FALSE(parse_message(json(R"({"subject":"x"})"), "a"));
}

// Several fields are deliberately awkward: "from" has no address, so "sender" must be used; one
// recipient and one category are unusable and must be skipped; "list-id" is in lower case; and
// "conversationId" has spaces to trim.
TEST(GraphMessage, FieldsFromAFullResource) {
  auto m = parse_message(json(R"({
    "id":"m1", "conversationId":"  c1  ", "subject":"Hi",
    "from":{"emailAddress":{"name":""}},
    "sender":{"emailAddress":{"address":"s@x.org","name":"Sam"}},
    "toRecipients":[{"emailAddress":{"address":"t@x.org"}},{"emailAddress":{"name":"none"}}],
    "replyTo":[{"emailAddress":{"address":"r1@x.org"}},{"emailAddress":{"address":"r2@x.org"}}],
    "sentDateTime":"2024-03-01T10:00:00+02:00",
    "body":{"contentType":"HTML","content":"<p>x</p>"},
    "internetMessageId":"<id@x>",
    "internetMessageHeaders":[{"name":"list-id","value":"Team <team.x.org>"},
                              {"name":"In-Reply-To","value":"<p@x>"},
                              {"name":"Content-Type","value":"multipart/report; report-type=delivery-status"}],
    "categories":["Red",7,"Blue"], "isRead":true, "flag":{"flagStatus":"flagged"},
    "importance":"High"})"),
                         "a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->thread_id.text, "gph/c1");
  EXPECT_EQ(m->from, (core::EmailAddress{"Sam", "s@x.org"}));
  ASSERT_EQ(m->to.size(), 1u);
  EXPECT_EQ(m->to[0].email, "t@x.org");
  ASSERT_TRUE(m->reply_to);
  EXPECT_EQ(m->reply_to->email, "r1@x.org");
  // 10:00 at +02:00 is 08:00 UTC, which also shows that "sentDateTime" is used when there is no
  // received date.
  EXPECT_EQ(m->date, *parse_rfc3339("2024-03-01T08:00:00Z"));
  EXPECT_EQ(m->body_html, "<p>x</p>");
  EXPECT_FALSE(m->body_text);
  EXPECT_EQ(m->message_id_header, "<id@x>");
  EXPECT_EQ(m->list_id, "team.x.org");
  EXPECT_EQ(m->in_reply_to, "<p@x>");
  // The order is part of the check: categories as they came, without the number 7, then the label
  // derived from the report's Content-Type.
  EXPECT_EQ(m->labels,
            (std::vector<FolderRole>{FolderRole::custom("Red"), FolderRole::custom("Blue"),
                                     FolderRole::custom("delivery-status")}));
  EXPECT_TRUE(m->is_read);
  EXPECT_TRUE(m->is_starred);
  EXPECT_EQ(m->importance, core::MessageImportance::Normal);  // "High" is not "high"
}

// Only "html" selects body_html; "text", "htmlx" and a missing type all go to body_text. The blank
// conversationId in each case makes the thread fall back to the message id.
TEST(GraphMessage, BodyKindAndThreadFallbacks) {
  struct Case {
    const char* body;
    bool html;
  } cases[] = {{R"({"contentType":"html","content":"a"})", true},
               {R"({"contentType":"text","content":"a"})", false},
               {R"({"contentType":"htmlx","content":"a"})", false},
               {R"({"content":"a"})", false}};
  for (const auto& c : cases) {
    auto m = parse_message(
        json(std::string(R"({"id":"m","conversationId":"   ","body":)") + c.body + "}"), "a");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->thread_id.text, "gph/m");
    EXPECT_EQ(m->body_html.has_value(), c.html) << c.body;
    EXPECT_EQ(m->body_text.has_value(), !c.html) << c.body;
  }
  auto none =
      parse_message(json(R"({"id":"m","replyTo":[],"flag":{"flagStatus":"complete"}})"), "a");
  EXPECT_FALSE(none->reply_to);
  EXPECT_FALSE(none->is_starred);
}

// Five rows go in and four come out, since the row without an id is dropped. Indexes in the result
// are therefore one lower than in the input from "r2" on.
TEST(GraphMessage, AttachmentRowsAndNestedObjects) {
  auto m = parse_message(json(R"({"id":"m","attachments":{"value":[
      {"fileAttachment":{"id":"f1","name":"a.pdf"}},
      {"name":"no-id.txt"},
      {"id":"r2","name":null,"size":-5},
      {"id":"r3","size":1.5,"contentType":"image/png"},
      {"id":"r4","size":42,"name":"","fileAttachment":{"name":"ignored"}}]}})"),
                         "a");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attachments.size(), 4u);
  EXPECT_EQ(m->attachments[0].attachment_id, "f1");
  EXPECT_EQ(m->attachments[0].filename, "a.pdf");
  EXPECT_EQ(m->attachments[0].mime_type, "application/octet-stream");
  EXPECT_EQ(m->attachments[1].filename, "attachment");
  // Both -5 here and 1.5 in the next row fail to be unsigned integers, so the size stays zero.
  EXPECT_EQ(m->attachments[1].size_bytes, 0u);
  EXPECT_EQ(m->attachments[2].size_bytes, 0u);
  EXPECT_EQ(m->attachments[2].mime_type, "image/png");
  EXPECT_EQ(m->attachments[3].size_bytes, 42u);
  EXPECT_EQ(m->attachments[3].filename, "");  // the row's own member wins, even empty
}

// The same two rows are tried with an HTML body and a text body, and their "isInline" flags
// contradict the HTML on purpose.
TEST(GraphMessage, InlineRuleFollowsTheHtmlReferences) {
  const std::string rows =
      R"("attachments":[{"id":"a","contentId":"<Logo@X>","isInline":false},
                        {"id":"b","contentId":"other@x","isInline":true}])";
  // "CID:logo%40x" decodes to "logo@x" and "<Logo@X>" normalises to the same, so row "a" is inline
  // despite its false flag. Row "b" is not referenced and stays ordinary despite its true flag.
  auto html = parse_message(
      json(R"({"id":"m","body":{"contentType":"html","content":"<img src=\"CID:logo%40x\">"},)" +
           rows + "}"),
      "a");
  ASSERT_EQ(html->inline_attachments.size(), 1u);
  EXPECT_EQ(html->inline_attachments[0].attachment_id, "a");
  EXPECT_EQ(html->inline_attachments[0].content_id, "<Logo@X>");
  ASSERT_EQ(html->attachments.size(), 1u);
  EXPECT_EQ(html->attachments[0].attachment_id, "b");

  // A text body is readable but not scanned, so the set of references is empty and neither row is
  // inline, even with "cid:logo@x" in the text.
  auto text = parse_message(
      json(R"({"id":"m","body":{"contentType":"text","content":"cid:logo@x"},)" + rows + "}"), "a");
  EXPECT_TRUE(text->inline_attachments.empty());
  EXPECT_EQ(text->attachments.size(), 2u);

  // With no body the hints decide: "a" is inline by its flag, "b" by its Content-ID, and "c" has
  // neither.
  auto bodiless = parse_message(
      json(
          R"({"id":"m","attachments":[{"id":"a","isInline":true},{"id":"b","contentId":"c"},{"id":"c"}]})"),
      "a");
  EXPECT_EQ(bodiless->inline_attachments.size(), 2u);
  EXPECT_EQ(bodiless->attachments.size(), 1u);
}

TEST(GraphMessage, CidReferenceScanning) {
  // The content is quoted as a JSON string, so the samples below can hold quotes without breaking
  // the document. The result is dereferenced in the checks, which is valid because the body always
  // has string content.
  auto refs = [](std::string_view content) {
    return body_cid_references(json(std::string(R"({"body":{"contentType":"html","content":)") +
                                    core::json::quote_debug(content) + "}}"));
  };
  // The cut-off escape "%2" is kept as text, and the token may end at the end of the content.
  EXPECT_EQ(*refs("<img src='cid:A%2"), (std::set<std::string>{"a%2"}));
  EXPECT_EQ(*refs("cid: x"), (std::set<std::string>{}));
  // The first "Cid:" is followed at once by "<" and gives no id. The quote after "one" ends that
  // token, so the scan still finds "cid:two" right behind it.
  EXPECT_EQ(*refs("Cid:<One> cid:one\"cid:two"), (std::set<std::string>{"one", "two"}));
  EXPECT_FALSE(body_cid_references(json(R"({"id":"m"})")));
  EXPECT_FALSE(html_references_cid(json(R"({"body":{"contentType":"html","content":"none"}})")));
  EXPECT_EQ(normalize_cid("  <<Img.1@X>> "), "img.1@x");
}

// Covers an id found only in a nested object, an empty id that does not count, and the unwrapping
// of the "value" form into a plain array.
TEST(GraphMessage, AttachmentFieldHelpers) {
  EXPECT_TRUE(
      attachments_already_populated(json(R"({"attachments":[{"itemAttachment":{"id":"i"}}]})")));
  EXPECT_FALSE(attachments_already_populated(json(R"({"attachments":{"value":[{"id":""}]}})")));
  auto m = json(R"({"attachments":{"value":[{"id":"x"}]}})");
  normalize_attachments_field(m);
  EXPECT_EQ(m, json(R"({"attachments":[{"id":"x"}]})"));
}

// The first "X-A" has a number as value. The lookup must end there with none and not go on to the
// "x-a" entry that holds a string.
TEST(GraphMessage, HeaderLookupStopsAtTheFirstMatch) {
  auto m =
      json(R"({"internetMessageHeaders":[{"name":"X-A","value":1},{"name":"x-a","value":"two"}]})");
  EXPECT_FALSE(internet_message_header(m, "X-A"));
  EXPECT_FALSE(internet_message_header(m, "X-B"));
}

TEST(GraphCodecs, UrlEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(url_encode(""), "");
  EXPECT_EQ(url_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(url_encode("conversationId eq 'x'"), "conversationId%20eq%20%27x%27");
  EXPECT_EQ(url_encode("-._~Az09"), "-._~Az09");
  // Existing pairs of quotes are doubled as well: two become four.
  EXPECT_EQ(odata_quote("it's ''"), "it''s ''''");
}

// White space around the text is trimmed, but missing padding and characters outside the alphabet
// are refused.
TEST(GraphCodecs, DecodeBase64) {
  EXPECT_EQ(decode_base64(" aGk=\n"), "hi");
  EXPECT_FALSE(decode_base64("aGk"));
  EXPECT_FALSE(decode_base64("a*k="));
}

TEST(GraphThreadHeader, MapsDeltaItems) {
  auto h = message_to_header(json(R"({"id":"m","conversationId":"c","subject":"s","bodyPreview":"p",
      "from":{"emailAddress":{"address":"f@x"}},"isRead":false,"hasAttachments":true,
      "importance":"low","flag":{"flagStatus":"flagged"},"sentDateTime":"2024-01-02T03:04:05Z"})"),
                             "acct");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->thread_id.text, "gph/c");
  EXPECT_EQ(h->snippet, "p");
  EXPECT_EQ(h->participants.size(), 1u);
  EXPECT_EQ(h->message_count, 1u);
  EXPECT_EQ(h->unread_count, 1u);
  EXPECT_TRUE(h->has_attachment);
  // A default FolderRole stands for the Inbox label; no delivery label is added, as the item has
  // no Content-Type header.
  EXPECT_EQ(h->labels, std::vector<FolderRole>{FolderRole()});
  EXPECT_EQ(h->importance, core::MessageImportance::Low);
  EXPECT_TRUE(h->starred);
  EXPECT_EQ(h->last_message_at, *parse_rfc3339("2024-01-02T03:04:05Z"));
  EXPECT_EQ(message_date(json(R"({"receivedDateTime":"garbage"})")), core::Instant{});
  // A conversationId alone is not enough, since thread_key insists on a string id.
  EXPECT_FALSE(message_to_header(json(R"({"conversationId":"c"})"), "a"));
}

TEST(GraphThreadHeader, Rfc3339Forms) {
  using namespace std::chrono;
  // ".5" is 5 * 100,000,000 ns, so the instant is 1000 + 500 ms after the epoch.
  EXPECT_EQ(*parse_rfc3339("1970-01-01T00:00:01.5Z"), core::Instant(milliseconds(1500)));
  EXPECT_EQ(*parse_rfc3339("1970-01-01T01:00:00+01:00"), core::Instant{});
  // In order: no time at all, a day that does not exist, no zone, and a character after the zone.
  for (const char* bad :
       {"1970-01-01", "1970-02-30T00:00:00Z", "1970-01-01T00:00:00", "1970-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace orlin::graph
