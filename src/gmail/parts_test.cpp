/*
 * Checks how a payload's parts are sorted into bodies, inline files and regular files, and how
 * identifiers and charsets are worked out. The payloads are JSON text put together from text_part
 * and raw fragments, then parsed; text_part encodes the body data, so results can be compared with
 * readable text. Several tests run more than one function on the same payload, because a part
 * chosen as a body must not turn up as an attachment as well.
 */
#include "gmail/parts.h"

#include <gtest/gtest.h>

#include "gmail/codecs.h"

namespace orlin::gmail {
namespace {

using core::json::Value;

Value parse(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return std::move(*v);
}

std::string b64(std::string_view s) { return encode_base64url(s); }

std::string text_part(const std::string& mime, const std::string& data,
                      const std::string& extra = "") {
  // `extra` goes after the body object, at part level, and has to start with a comma when given.
  // `mime` is pasted in raw, while `data` is encoded and so needs no JSON escaping.
  return R"({"mimeType":")" + mime + R"(","body":{"data":")" + b64(data) + R"("})" + extra + "}";
}

TEST(GmailParts, ChoosesBodiesAcrossContainers) {
  auto single = parse(text_part("text/plain", "hello"));
  // The payload itself is the body, so its path is the empty string, which differs from having no
  // text part.
  EXPECT_EQ(choose_body_parts(single), (BodyChoice{std::nullopt, ""}));
  EXPECT_EQ(extract_bodies(single), (Bodies{std::nullopt, "hello"}));
  EXPECT_EQ(extract_attachments(single, std::nullopt), Attachments{});

  const std::string alternative = R"({"mimeType":"multipart/alternative","parts":[)" +
                                  text_part("text/plain", "plain") + "," +
                                  text_part("text/html", "<p>html</p>") + "]}";
  auto mixed = parse(R"({"mimeType":"multipart/mixed","parts":[)" + alternative +
                     R"(,{"mimeType":"application/pdf","filename":"a.pdf",)"
                     R"("body":{"attachmentId":"ATT1","size":"2048"}}]})");
  EXPECT_EQ(choose_body_parts(mixed), (BodyChoice{"/parts/0/parts/1", "/parts/0/parts/0"}));
  EXPECT_EQ(extract_bodies(mixed), (Bodies{"<p>html</p>", "plain"}));
  auto files = extract_attachments(mixed, std::string("<p>html</p>"));
  EXPECT_TRUE(files.inline_attachments.empty());
  EXPECT_EQ(
      files.attachments,
      (std::vector<core::AttachmentRef>{{"ATT1", "a.pdf", "application/pdf", 2048, std::nullopt}}));

  // Two plain parts: the first is the body, the second is nothing at all.
  auto two = parse(R"({"mimeType":"multipart/mixed","parts":[)" + text_part("text/plain", "one") +
                   "," + text_part("text/plain", "two") + "]}");
  EXPECT_EQ(extract_bodies(two).text, "one");
  EXPECT_EQ(extract_attachments(two, std::nullopt), Attachments{});

  // A named text part is never a body.
  auto named = parse(
      R"({"mimeType":"text/plain","filename":"notes.txt","body":{"attachmentId":"N1","size":3}})");
  EXPECT_EQ(choose_body_parts(named), BodyChoice{});
  EXPECT_EQ(extract_attachments(named, std::nullopt).attachments.at(0).filename, "notes.txt");
}

TEST(GmailParts, InlineImagesFollowTheHtmlReferences) {
  const std::string image =
      R"({"mimeType":"image/png","headers":[{"name":"Content-ID","value":" <Logo.Part1> "}],)"
      R"("body":{"attachmentId":"IMG","size":10}})";
  // The reference and the header differ in case and escaping, yet "CID:logo%2Epart1" and "
  // <Logo.Part1> " both reduce to "logo.part1", which makes the image inline.
  auto related =
      parse(R"({"mimeType":"multipart/related","parts":[)" +
            text_part("text/html", "<img src=\"CID:logo%2Epart1\">") + "," + image + "]}");
  auto bodies = extract_bodies(related);
  auto files = extract_attachments(related, bodies.html);
  ASSERT_EQ(files.inline_attachments.size(), 1u);
  // The record keeps the capitals of the Content-ID without its angle brackets; "inline" is the
  // name given to a referenced part that has none.
  EXPECT_EQ(files.inline_attachments[0],
            (core::AttachmentRef{"IMG", "inline", "image/png", 10, "Logo.Part1"}));
  EXPECT_TRUE(files.attachments.empty());
  EXPECT_TRUE(message_has_attachment(related) == false);

  // The same tree with other HTML: nothing refers to the image, so it moves to the regular list
  // and its fallback name changes too.
  auto unreferenced = extract_attachments(related, std::string("<p>no image</p>"));
  ASSERT_EQ(unreferenced.attachments.size(), 1u);
  EXPECT_EQ(unreferenced.attachments[0].filename, "attachment");
}

TEST(GmailParts, LeafRulesAndIdentifiers) {
  // Eight parts, six of them expected as files. The first is the body, and the fifth is a delivery
  // status with inline data, no name and no mark, which is not listed; the sixth, the same type
  // under an attachmentId, is.
  auto payload = parse(
      R"({"mimeType":"multipart/mixed","parts":[)" + text_part("text/plain", "body") + "," +
      R"({"mimeType":"text/calendar","body":{"attachmentId":"CAL","size":5}},)" +
      text_part("text/calendar", "BEGIN", R"(,"filename":"meet.ics")") + "," +
      text_part("image/png", "abc") + "," + text_part("message/delivery-status", "Status: 5.0.0") +
      "," + R"({"mimeType":"message/delivery-status","body":{"attachmentId":"DS","size":9}},)" +
      R"({"mimeType":"message/rfc822","parts":[)" + text_part("text/plain", "inner") + "]}," +
      R"({"mimeType":"message/rfc822","filename":"fw.eml","body":{"size":3}}]})");
  auto files = extract_attachments(payload, std::nullopt);
  std::vector<std::string> got;
  for (const auto& a : files.attachments) {
    got.push_back(a.attachment_id + "|" + a.filename + "|" + a.mime_type + "|" +
                  std::to_string(a.size_bytes));
  }
  // The order is document order. The two inline sizes, 5 and 3, are the decoded lengths of "BEGIN"
  // and "abc". The attached messages have neither id nor data, so they are numbered 0 and 1 and
  // keep their declared size, 0 when missing.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "CAL|invite.ics|text/calendar|5",
                     inline_data_attachment_id("BEGIN") + "|meet.ics|text/calendar|5",
                     "data:e71fa2190541574b|attachment|image/png|3",
                     "DS|attachment|message/delivery-status|9",
                     "rfc822:0|forwarded-message.eml|message/rfc822|0",
                     "rfc822:1|fw.eml|message/rfc822|3",
                 }));
  EXPECT_EQ(extract_bodies(payload).text, "body");  // the attached message's text is not
  EXPECT_EQ(inline_data_attachment_id(""), "data:cbf29ce484222325");
  EXPECT_EQ(find_inline_data_part(payload, "e71fa2190541574b"), "abc");
  EXPECT_EQ(find_inline_data_part(payload, "0000000000000000"), std::nullopt);
  EXPECT_TRUE(message_has_attachment(payload));
  EXPECT_TRUE(message_has_attachment(parse(R"({"parts":[{"mimeType":"message/rfc822"}]})")));
}

TEST(GmailParts, CharsetsOfBodies) {
  // 0xe9 is a letter in ISO-8859-1 but an incomplete sequence in UTF-8, so the result tells which
  // reading was used: c3 a9 after conversion, ef bf bd (U+FFFD) after the fallback.
  const std::string latin1 = "caf\xe9";
  // Content-Type values as they stand inside the JSON text.
  struct Case {
    std::string json_content_type;
    std::string want;
  } cases[] = {
      {"text/html; charset=ISO-8859-1", "caf\xc3\xa9"},
      {R"(text/html; charset=\"iso-8859-1\")", "caf\xc3\xa9"},
      {R"(text/html; name=\"a;charset=x\"; charset=latin1)", "caf\xc3\xa9"},
      {"text/html; charset=utf-8", "caf\xef\xbf\xbd"},
      {"text/html", "caf\xef\xbf\xbd"},
      {"text/html; charset=no-such-charset", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_content_type);
    auto part = parse(R"({"mimeType":"text/html","headers":[{"name":"Content-Type","value":")" +
                      c.json_content_type + R"("}],"body":{"data":")" + b64(latin1) + R"("}})");
    EXPECT_EQ(extract_bodies(part).html, c.want);
  }
}

TEST(GmailParts, ExternalBodiesArePlannedWithinTheLimit) {
  // `size` is a JSON fragment with its own leading comma, so an empty string leaves the member
  // out. The plain part carries its data, so only the HTML part can need a fetch.
  auto payload = [](const std::string& size) {
    return parse(R"({"mimeType":"multipart/alternative","parts":[)"
                 R"({"mimeType":"text/html","body":{"attachmentId":"H1")" +
                 size + R"(}},)" + R"({"mimeType":"text/plain","body":{"data":"aGk"}}]})");
  };
  // 10 MiB is 10485760 bytes, so 20000000 is over it.
  const std::uint64_t limit = 10 * 1024 * 1024;
  auto big = external_text_body_plan(payload(R"(,"size":20000000)"), limit);
  EXPECT_TRUE(big.fetches.empty());
  EXPECT_TRUE(big.skipped_oversize);
  auto unsized = external_text_body_plan(payload(""), limit);
  EXPECT_EQ(unsized.fetches, (std::vector<ExternalTextBodyPlan::Fetch>{{"/parts/0/body", "H1"}}));
  EXPECT_FALSE(unsized.skipped_oversize);
}

}  // namespace
}  // namespace orlin::gmail
