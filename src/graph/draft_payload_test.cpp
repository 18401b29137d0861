/*
 * Runs RFC 822 drafts through graph_draft_from_rfc822 and compares the result mostly as exact JSON
 * text, so key order and omitted members are checked along with the values. Small drafts are
 * written out by hand, while the size tests build theirs with mixed and file_part. Those sizes sit
 * on or near the upload threshold and the inline budget, so changing either constant means working
 * them out again. The JSON of a FilePart and the unfolding of header values are also tested
 * directly, without a draft.
 */
#include "graph/draft_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/codec.h"
#include "graph/model.h"

namespace orlin::graph {
namespace {

using core::json::to_text;

// Uses the same encoder as the code under test, so expectations check which bytes are sent, not
// the Base64 itself.
std::string b64(const std::string& bytes) { return auth::base64_std_encode(auth::as_bytes(bytes)); }

// A multipart/mixed draft: a text body, then each extra part as written.
std::string mixed(const std::string& body, const std::vector<std::string>& parts,
                  const std::string& headers = "To: a@x.example\r\n") {
  // The given headers come first and must each end in CRLF. The CRLF before a boundary belongs to
  // the boundary, so the body arrives with exactly the length passed in, which the size tests
  // depend on.
  std::string out = headers +
                    "Subject: Hi\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                    "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                    body + "\r\n";
  // Each part brings its own headers and blank line, and must not contain a line starting with
  // "--B".
  for (const auto& p : parts) out += "--B\r\n" + p + "\r\n";
  return out + "--B--\r\n";
}

// Has a file name but no Content-ID, so the part is picked up as a plain attachment and not as an
// inline one.
std::string file_part(const std::string& name, const std::string& bytes) {
  return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(bytes);
}

// The sender, date, message id, importance and custom header must all vanish, and the encoded
// subject must be decoded. The body keeps its final CRLF because no boundary follows to claim it.
TEST(GraphDraftPayload, PlainDraftCarriesOnlyItsMembers) {
  auto p = graph_draft_from_rfc822(
      "From: me@x.example\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: Mon, 1 Jan 2024 "
      "10:00:00 +0000\r\nMessage-ID: <m@x>\r\nImportance: high\r\nX-Custom: 1\r\n\r\nhello\r\n");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(
      to_text(p->message),
      R"({"body":{"content":"hello\r\n","contentType":"text"},"subject":"Grüße","toRecipients":[]})");
  EXPECT_TRUE(p->upload_parts.empty());
  EXPECT_TRUE(p->peeled_parts.empty());
}

TEST(GraphDraftPayload, RecipientsThreadingAndHtmlBody) {
  // Covers the awkward address forms: a blank display name is dropped while its address stays, a
  // group is replaced by its members, and a mailbox with a blank address disappears. In-Reply-To
  // ends in a fold holding only spaces, and References is folded between two ids.
  const std::string draft =
      "To: \"  \" <a@x.example>, Team: b@x.example, Bee <c@x.example>;, \" \" <   >\r\n"
      "Cc: Carl <carl@x.example>\r\nBcc: d@x.example\r\nReply-To: r@x.example\r\n"
      "In-Reply-To: <p1@x>\r\n  \r\nReferences: <p0@x>\r\n\t<p1@x>\r\nSubject: Re\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n"
      "--A\r\nContent-Type: text/plain\r\n\r\nplain\r\n--A\r\nContent-Type: text/html\r\n\r\n"
      "<p>rich</p>\r\n--A--\r\n";
  auto p = graph_draft_from_rfc822(draft);
  ASSERT_TRUE(p) << p.error().text();
  // Only the HTML alternative is used, and the "value" strings show the folds reduced to single
  // spaces.
  EXPECT_EQ(to_text(p->message),
            R"({"bccRecipients":[{"emailAddress":{"address":"d@x.example"}}],)"
            R"("body":{"content":"<p>rich</p>","contentType":"html"},)"
            R"("ccRecipients":[{"emailAddress":{"address":"carl@x.example","name":"Carl"}}],)"
            R"("replyTo":[{"emailAddress":{"address":"r@x.example"}}],)"
            R"("singleValueExtendedProperties":[{"id":"String 0x1042","value":"<p1@x>"},)"
            R"({"id":"String 0x1039","value":"<p0@x> <p1@x>"}],"subject":"Re",)"
            R"("toRecipients":[{"emailAddress":{"address":"a@x.example"}},)"
            R"({"emailAddress":{"address":"b@x.example"}},)"
            R"({"emailAddress":{"address":"c@x.example","name":"Bee"}}]})");
}

// The second HTML part has a Content-ID but neither name nor disposition, so it must not become a
// file. That leaves two attachments, with the inline one first because parts with a Content-ID are
// collected before the others.
TEST(GraphDraftPayload, InlineAndAttachedParts) {
  const std::string draft =
      "To: a@x.example\r\nSubject: pic\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"R\"\r\n\r\n"
      "--R\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:img1\">\r\n"
      "--R\r\nContent-Type: text/html\r\nContent-ID: <side>\r\n\r\n<p>not a file</p>\r\n"
      "--R\r\nContent-Type: image/png\r\nContent-ID: <<img1>>\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\n" +
      b64("PNG") +
      "\r\n--R\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: "
      "attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64("PDF") + "\r\n--R--\r\n";
  auto p = graph_draft_from_rfc822(draft);
  ASSERT_TRUE(p) << p.error().text();
  const auto* attachments = array_member(p->message, "attachments");
  ASSERT_TRUE(attachments);
  ASSERT_EQ(attachments->size(), 2u) << to_text(p->message);
  // The image has no file name, so it gets the fallback "inline", and its doubled brackets are
  // gone from the id.
  EXPECT_EQ(
      to_text((*attachments)[0]),
      R"({"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":")" + b64("PNG") +
          R"(","contentId":"img1","contentType":"image/png","isInline":true,"name":"inline"})");
  // A part that is not inline has neither "contentId" nor "isInline"; its name comes from the
  // Content-Type parameter.
  EXPECT_EQ(to_text((*attachments)[1]),
            R"({"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":")" + b64("PDF") +
                R"(","contentType":"application/pdf","name":"a.pdf"})");
}

// Sizes are raw byte counts, 10 and 3, and the inline members appear only for the second part.
TEST(GraphDraftPayload, UploadItemJsonNamesTheSize) {
  FilePart attached{"big.bin", "application/zip", std::string(10, 'x'), std::nullopt, false};
  EXPECT_EQ(to_text(attached.attachment_item_json()),
            R"({"AttachmentItem":{"attachmentType":"file","contentType":"application/zip",)"
            R"("name":"big.bin","size":10}})");
  FilePart inline_part{"i.png", "image/png", "abc", "c1", true};
  EXPECT_EQ(
      to_text(inline_part.attachment_item_json()),
      R"({"AttachmentItem":{"attachmentType":"file","contentId":"c1","contentType":"image/png",)"
      R"("isInline":true,"name":"i.png","size":3}})");
}

TEST(GraphDraftPayload, PartsAtTheThresholdGoToUploadSessions) {
  // One byte separates the two files. The smaller, 3,145,727 bytes, takes 4,194,304 Base64
  // characters, exactly the budget, so the one-byte body "x" is what pushes it over and gets it
  // peeled.
  const std::string at(kUploadSessionThreshold, 'a');
  const std::string below(kUploadSessionThreshold - 1, 'b');
  auto p =
      graph_draft_from_rfc822(mixed("x", {file_part("at.bin", at), file_part("below.bin", below)}));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->upload_parts.size(), 1u);
  EXPECT_EQ(p->upload_parts[0].name, "at.bin");
  EXPECT_EQ(p->upload_parts[0].bytes.size(), kUploadSessionThreshold);
  // The part below the threshold is an inline candidate; with its Base64 it is over the
  // budget, so it is peeled.
  ASSERT_EQ(p->peeled_parts.size(), 1u);
  EXPECT_EQ(p->peeled_parts[0].name, "below.bin");
  // With nothing left inline the member is missing altogether, not an empty array.
  EXPECT_EQ(array_member(p->message, "attachments"), nullptr);
}

TEST(GraphDraftPayload, TheLaterOfEqualLargestPartsIsPeeledFirst) {
  // Each file takes 2,097,152 characters in Base64, so with the body the total is 5,242,880, over
  // the 4,194,304 limit. Peeling one leaves 3,145,728, which fits, so exactly one must go.
  const std::string body(1'048'576, 'y');
  const std::string half(1'572'864, 'h');
  auto p = graph_draft_from_rfc822(
      mixed(body, {file_part("one.bin", half), file_part("two.bin", half)}));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->peeled_parts.size(), 1u);
  EXPECT_EQ(p->peeled_parts[0].name, "two.bin");
  const auto* attachments = array_member(p->message, "attachments");
  ASSERT_TRUE(attachments && attachments->size() == 1);
  EXPECT_EQ(*string_member((*attachments)[0], "name"), "one.bin");
}

// There are no files to peel, so the 5,242,880 bytes of HTML alone break the limit. The number in
// the message equals the HTML length because the draft ends without a line break.
TEST(GraphDraftPayload, ABodyOverTheInlineLimitIsRefused) {
  const std::string html(5 * 1'048'576, 'z');
  auto p = graph_draft_from_rfc822("To: a@x.example\r\nContent-Type: text/html\r\n\r\n" + html);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), core::ProviderError::Kind::Remote);
  EXPECT_EQ(p.error().detail(),
            "message body exceeds Graph inline send limit of 4194304 bytes after peeling file "
            "attachments onto an upload session (body + remaining contentBytes \u2248 " +
                std::to_string(html.size()) + ")");
}

TEST(GraphDraftPayload, UnfoldingThreadingValues) {
  using graph_threading_properties::unfolded;
  // White space at both ends goes, and the fold of CRLF and tab becomes one space.
  EXPECT_EQ(unfolded(std::string(" <a@x>\r\n\t<b@x>  ")), "<a@x> <b@x>");
  // A blank value gives the same result as a missing one.
  EXPECT_EQ(unfolded(std::string(" \r\n ")), std::nullopt);
  EXPECT_EQ(unfolded(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orlin::graph
