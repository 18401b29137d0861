// parse_message over a corpus of real-world shapes, with golden descriptions; the
// attachment numbering, raw header rules, dates, importance and the fallback for bytes
// that are no message; GMime's Message-ID and In-Reply-To readings pinned for odd inputs.
#include "mime/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mime/gmime_handle.h"
#include "mime/message_corpus.h"
#include "mime/utf8.h"

namespace orlin::mime {
namespace {

using core::FolderRole;
using core::Instant;

// Runs parse_message on raw bytes with defaults that a case can override. The uid becomes the
// prefix of attachment ids, so goldens for the default read "42/0:inline". With no received time
// given, a message without a readable Date lands on the epoch. Several tests hand over a temporary
// string and read the result after it is gone, so a ParsedMessage must own its text and not point
// into raw.
ParsedMessage parse(std::string_view raw, std::uint32_t uid = 42,
                    std::vector<std::string> flags = {}, std::vector<FolderRole> labels = {},
                    std::optional<Instant> received = std::nullopt) {
  MessageParseInput in;
  in.account_id = "acct";
  in.uid = uid;
  in.flags = flags;
  in.labels = std::move(labels);
  in.raw = raw;
  in.received = received;
  return parse_message(in);
}

std::string addr(const core::EmailAddress& a) {
  return a.display_name ? *a.display_name + " <" + a.email + ">" : "<" + a.email + ">";
}

// Quotes mark a present value and a bare dash an absent one, so an empty string and a missing
// field give different goldens. The value is not escaped: the HTML golden has plain quotes inside
// its quotes.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// One line per field; the golden form of a parsed message.
std::string describe(const ParsedMessage& p) {
  // The golden form leaves out the parsed flag, read and starred state, account id, earlier
  // subject, one-click header and authentication results. A change to one of those cannot fail a
  // golden, so it needs its own expectation in another test.
  const core::Message& m = p.message;
  std::string out;
  out += "from " + addr(m.from) + "\n";
  // The field name is written even for an empty list, which is why the goldens have bare "cc" and
  // "bcc" lines. Addresses are set apart by a space alone, in list order.
  const auto list = [&](const char* name, const std::vector<core::EmailAddress>& l) {
    out += name;
    for (const auto& a : l) out += " " + addr(a);
    out += "\n";
  };
  list("to", m.to);
  list("cc", m.cc);
  list("bcc", m.bcc);
  out += "reply_to " + (m.reply_to ? addr(*m.reply_to) : "-") + "\n";
  out += "subject " + opt(m.subject) + "\n";
  out += "date " + core::format_instant(m.date) + "\n";
  out += "text " + opt(m.body_text) + "\n";
  out += "html " + opt(m.body_html) + "\n";
  // Unlike the address lists, an empty attachment list writes no line at all. A golden without an
  // "inline" line therefore states that there are no inline attachments. A filename is printed
  // unquoted, so one with spaces, such as "Résumé final.pdf", runs on to its media type without a
  // mark.
  const auto atts = [&](const char* name, const std::vector<core::AttachmentRef>& l) {
    for (const auto& a : l) {
      out += std::string(name) + " " + a.attachment_id + " " + a.filename + " " + a.mime_type +
             " " + std::to_string(a.size_bytes) + " " + opt(a.content_id) + "\n";
    }
  };
  // Inline attachments come first whatever their numbers, so the order of lines here is the order
  // of the two lists and not of the ids.
  atts("inline", m.inline_attachments);
  atts("attachment", m.attachments);
  out += "in_reply_to " + opt(m.in_reply_to) + "\n";
  out += "message_id_header " + opt(m.message_id_header) + "\n";
  out += "list_id " + opt(m.list_id) + "\n";
  out += "list_unsubscribe " + opt(m.list_unsubscribe) + "\n";
  out += "labels";
  for (const auto& l : m.labels) out += " " + l.text();
  out += "\n";
  out += "importance " + std::string(core::wire_name(m.importance)) + "\n";
  // The key parts are joined as they are, without trimming or quoting. A raw Date value keeps the
  // space after its colon, so the golden shows two spaces before "Tue". A body sample that ends in
  // a line break gives an extra empty line at the end, and a key without a message id starts with
  // two spaces.
  out += "key " + p.key.message_id + " | " + p.key.sender + " | " + p.key.date + " | " +
         p.key.subject + " | " + p.key.body_sample + "\n";
  return out;
}

TEST(ParseMessage, CorpusGoldens) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string want;
  };
  // The sizes can be worked out from the corpus: the PNG's 12 base64 characters with one pad give
  // 8 bytes, and "line one", CRLF, "line two" gives 18, as the last CRLF belongs to the boundary.
  // The attached message is 23 + 18 + 25 + 1 + 11 = 78 bytes of raw text. The text file a.txt
  // counts 6, not 4, because its stray byte becomes a three-byte replacement character. Changing a
  // corpus body means working these out again.
  const std::vector<Case> cases = {
      {"related with a referenced cid image, an unreferenced one and a plain attachment",
       corpus::kRelatedWithCid,
       "from Ann Example <ann@example.com>\n"
       "to <bob@example.net> Carol <carol@example.org>\n"
       "cc\nbcc\nreply_to -\n"
       "subject \"Logo\"\n"
       "date 2025-07-01T08:00:00Z\n"
       "text \"See the logo.\"\n"
       "html \"<p>See <img src=\"CID:Logo%40Example.COM\"></p>\"\n"
       "inline 42/0:inline logo.png image/png 8 \"logo@example.com\"\n"
       "attachment 42/1:regular attachment image/gif 6 \"unused@example.com\"\n"
       "attachment 42/2:regular notes.txt text/plain 18 -\n"
       "in_reply_to -\n"
       "message_id_header \"logo-1@example.com\"\n"
       "list_id -\nlist_unsubscribe -\nlabels\nimportance normal\n"
       "key logo-1@example.com | Ann Example <ann@example.com> |  Tue, 1 Jul 2025 10:00:00 "
       "+0200 | Logo | See the logo.\n"},
      {"attached message counts its raw text", corpus::kNestedMessage,
       "from <fwd@example.com>\n"
       "to <dest@example.com>\n"
       "cc\nbcc\nreply_to -\n"
       "subject \"Fwd: original\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"Forwarding.\"\n"
       "html -\n"
       "attachment 42/0:regular attachment message/rfc822 78 -\n"
       "in_reply_to -\n"
       "message_id_header \"fwd@example.com\"\n"
       "list_id -\nlist_unsubscribe -\nlabels\nimportance normal\n"
       "key fwd@example.com | fwd@example.com |  | Fwd: original | Forwarding.\n"},
      {"misspelt boundary stays text, unclosed multipart still yields its parts",
       corpus::kBrokenBoundary,
       "from <broken@example.com>\n"
       "to\ncc\nbcc\nreply_to -\n"
       "subject \"broken\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"first\n--gooood\nContent-Type: application/octet-stream\n\nstill the first "
       "part\"\n"
       "html -\n"
       "attachment 42/0:regular z.zip application/zip 4 -\n"
       "in_reply_to -\nmessage_id_header -\nlist_id -\nlist_unsubscribe -\nlabels\n"
       "importance normal\n"
       "key  | broken@example.com |  | broken | first\n--gooood\nContent-Type: "
       "application/octet-stream\n\nstill the first part\n"},
      {"8-bit headers decode; a non-UTF-8 raw List-Id is absent", corpus::kEightBitHeaders,
       "from J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de>\n"
       "to Ren\xC3\xA9 <rene@example.fr>\n"
       "cc\nbcc\nreply_to -\n"
       "subject \"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"Hallo \xC3\xA4\xC3\xB6\xC3\xBC\n\"\n"
       "html -\n"
       "in_reply_to -\nmessage_id_header -\nlist_id -\n"
       "list_unsubscribe \"<mailto:leave@example.fr>\"\n"
       "labels\nimportance normal\n"
       "key  | J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de> |  | Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln | Hallo \xC3\xA4\xC3\xB6\xC3\xBC\n\n"},
      {"RFC 2047 names and subject, groups flattened, RFC 2231 and encoded-word filenames",
       corpus::kEncodedNames,
       "from \xC3\x89lodie <elodie@example.fr>\n"
       "to Andr\xC3\xA9 <andre@example.fr>\n"
       "cc <one@example.fr> Two <two@example.fr>\n"
       "bcc\nreply_to -\n"
       "subject \"R\xC3\xA9sum\xC3\xA9 final\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"Body\"\n"
       "html -\n"
       "attachment 42/0:regular R\xC3\xA9sum\xC3\xA9 final.pdf application/pdf 5 -\n"
       "attachment 42/1:regular fot\xC3\xB6.jzg image/jpeg 4 -\n"
       "in_reply_to -\nmessage_id_header -\nlist_id -\nlist_unsubscribe -\nlabels\n"
       "importance normal\n"
       "key  | \xC3\x89lodie <elodie@example.fr> |  | R\xC3\xA9sum\xC3\xA9 final | Body\n"},
      {"Latin-1 quoted-printable text and KOI8-R base64 HTML", corpus::kLegacyCharsets,
       "from <legacy@example.com>\n"
       "to\ncc\nbcc\nreply_to -\n"
       "subject \"charsets\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\"\n"
       "html \"<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>\"\n"
       "in_reply_to -\nmessage_id_header -\nlist_id -\nlist_unsubscribe -\nlabels\n"
       "importance normal\n"
       "key  | legacy@example.com |  | charsets | Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e\n"},
      {"delivery status notice gets its label", corpus::kDeliveryStatus,
       "from Mail Delivery System <MAILER-DAEMON@mx.example.com>\n"
       "to <ann@example.com>\n"
       "cc\nbcc\nreply_to -\n"
       "subject \"Undelivered Mail Returned to Sender\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"Your message could not be delivered.\"\n"
       "html -\n"
       "attachment 42/0:regular attachment message/delivery-status 108 -\n"
       "attachment 42/1:regular attachment message/rfc822 66 -\n"
       "in_reply_to -\n"
       "message_id_header \"bounce-7@mx.example.com\"\n"
       "list_id -\nlist_unsubscribe -\n"
       "labels Custom(\"delivery-status\")\n"
       "importance normal\n"
       "key bounce-7@mx.example.com | Mail Delivery System <MAILER-DAEMON@mx.example.com> |  | "
       "Undelivered Mail Returned to Sender | Your message could not be delivered.\n"},
      // GMime passes the bytes of an unknown charset through (our UTF-8 repair then
      // replaces the stray byte) and drops bytes that contradict a UTF-8 label.
      {"ISO-2022-JP, an unknown charset label and mislabelled UTF-8",
       corpus::kMislabelledCharsets,
       "from \xE5\xB1\xB1\xE7\x94\xB0 <yamada@example.jp>\n"
       "to\ncc\nbcc\nreply_to -\n"
       "subject \"\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\"\n"
       "date 1970-01-01T00:00:00Z\n"
       "text \"\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\"\n"
       "html -\n"
       "attachment 42/0:regular a.txt text/plain 6 -\n"
       "attachment 42/1:regular b.txt text/plain 4 -\n"
       "in_reply_to -\nmessage_id_header -\nlist_id -\nlist_unsubscribe -\nlabels\n"
       "importance normal\n"
       "key  | \xE5\xB1\xB1\xE7\x94\xB0 <yamada@example.jp> |  | \xE3\x81\x93\xE3\x82\x93"
       "\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF | \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB"
       "\xE3\x81\xA1\xE3\x81\xAF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is of the whole description at once, so a failure prints the two full texts
    // and the differing field can be read off from the line names.
    EXPECT_EQ(describe(parse(c.raw)), c.want);
  }
}

// Every part of a message in the numbering, with what extract_attachment_bytes returns.
TEST(ParseMessage, AttachmentBytesFollowTheNumbering) {
  struct Case {
    const char* name;
    // A view, so strings built for the cases must be named locals declared before the table. A
    // temporary string put straight into a row would be gone before the loop reads it.
    std::string_view raw;
    std::uint64_t index;
    // nullopt stands for "no bytes to give", which is the answer for an index past the end, for a
    // multipart container and for input that is no message. It differs from an attachment that
    // exists and is empty.
    std::optional<std::string> want;
  };
  // The body part takes no number, so the three attachments are 0, 1 and 2. The second one has two
  // line breaks before the next boundary: the last belongs to the boundary and the first to the
  // part, which leaves "caf\xE9" and one line break.
  const std::string latin1_parts =
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9\n"
      "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: 8bit\n\ncaf\xE9\n\n"
      "--b\nContent-Type: text/csv\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n\nYSxiDQox\n"
      "--b--\n";
  // Here the multipart/alternative itself carries a Content-ID. It therefore takes number 0, ahead
  // of its own text child with number 1, although it has no content of its own to download.
  const std::string cid_container =
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=o\n\n"
      "--o\nContent-Type: multipart/alternative; boundary=i\nContent-ID: <box@x>\n\n"
      "--i\nContent-Type: text/plain\nContent-ID: <body@x>\n\nhi\n--i--\n"
      "--o--\n";
  // Bodies longer than one read of the part's stream, cut so that a base64 quartet and a
  // quoted-printable escape straddle the first read's end: decoding must carry across.
  std::string long_base64;
  // Each group "YWJj" decodes to "abc", and a line holds 19 groups, or 76 characters. The 3000
  // groups thus make 9000 bytes, and the line breaks between them must leave no trace in the
  // output.
  for (int i = 0; i < 3000; ++i) long_base64 += (i % 19 == 18) ? "YWJj\n" : "YWJj";
  std::string long_qp;
  // A line has 24 escapes of three characters and then a soft break, "=" before the line end,
  // which decodes to nothing. 3000 escapes give 3000 bytes of 0xE9 with no line break among them;
  // a decoder that lost its state between reads would leave stray "=" or hex digits.
  for (int i = 0; i < 3000; ++i) long_qp += (i % 24 == 23) ? "=E9=\n" : "=E9";
  std::string abc;
  for (int i = 0; i < 3000; ++i) abc += "abc";
  // The three long attachments follow one after another as numbers 0 to 2, with the body part
  // again not counted. The last has no transfer encoding header, so its 5000 bytes pass through
  // unchanged and show that reading on past the first block does not depend on a decoder.
  const std::string long_parts =
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n\n" + long_base64 + "\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: quoted-printable\n\n" + long_qp + "\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n\n" +
      std::string(5000, 'x') + "\n--b--\n";
  // Text attachments are expected in the sender's own charset here, not in UTF-8: a download gives
  // back the Latin-1 byte 0xE9 alone. The PNG signature is built with an explicit length of 8 so
  // that the expected value does not rest on where the literal ends.
  const std::vector<Case> cases = {
      {"long base64", long_parts, 0, abc},
      {"long quoted-printable", long_parts, 1, std::string(3000, '\xE9')},
      {"long body without transfer encoding", long_parts, 2, std::string(5000, 'x')},
      {"referenced image: decoded bytes", corpus::kRelatedWithCid, 0,
       std::string("\x89PNG\r\n\x1A\n", 8)},
      {"unreferenced image", corpus::kRelatedWithCid, 1, std::string("GIF89a")},
      {"plain attachment without Content-ID comes after every Content-ID part",
       corpus::kRelatedWithCid, 2, std::string("line one\r\nline two")},
      {"past the end", corpus::kRelatedWithCid, 3, std::nullopt},
      {"attached message: its raw text", corpus::kNestedMessage, 0,
       std::string("From: orig@example.com\nSubject: original\nContent-Type: text/plain\n\n"
                   "Inner body.")},
      {"quoted-printable text keeps its own charset", latin1_parts, 0, std::string("caf\xE9")},
      {"8-bit text as written; the boundary's line break is not the part's", latin1_parts, 1,
       std::string("caf\xE9\n")},
      {"base64 text decoded", latin1_parts, 2, std::string("a,b\r\n1")},
      {"top-level text attachment loses the message's final line break",
       "From: a@x.test\nContent-Type: text/plain\nContent-Disposition: attachment\n\n"
       "one\r\ntwo\r\n\r\n",
       0, std::string("one\r\ntwo\r\n")},
      {"multipart container with Content-ID has no bytes", cid_container, 0, std::nullopt},
      {"text body part with Content-ID", cid_container, 1, std::string("hi")},
      {"bytes that are no message", "\x01\x02 not a message", 0, std::nullopt},
      {"unknown charset: the sender's bytes", corpus::kMislabelledCharsets, 0,
       std::string("caf\xE9")},
      {"mislabelled UTF-8: the sender's bytes", corpus::kMislabelledCharsets, 1,
       std::string("na\xEFve")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is all that links a listing to a download: no uid, suffix or filename is passed,
    // and the raw message is read afresh. Both functions must therefore number the parts by the
    // same rule, or a user gets the bytes of another attachment.
    EXPECT_EQ(extract_attachment_bytes(c.raw, c.index), c.want);
  }

  // Both Content-ID parts of the container message are inline: the container because it is
  // one, the text part because it is a body part.
  const ParsedMessage p = parse(cid_container, 7);
  // An assertion and not an expectation, because the lines below index the list and would read
  // past its end if it were shorter.
  ASSERT_EQ(p.message.inline_attachments.size(), 2u);
  EXPECT_EQ(p.message.inline_attachments[0].attachment_id, "7/0:inline");
  // The container is listed although it has no bytes: its size is 0 while extract_attachment_bytes
  // gives nullopt for the same number, so a listed part is not a promise of downloadable content.
  // With no name in its headers it gets the fallback "inline", where a part in the regular list
  // gets "attachment".
  EXPECT_EQ(p.message.inline_attachments[0].size_bytes, 0u);
  EXPECT_EQ(p.message.inline_attachments[0].filename, "inline");
  EXPECT_EQ(p.message.inline_attachments[1].attachment_id, "7/1:inline");
  EXPECT_EQ(p.message.inline_attachments[1].content_id, "body@x");
  EXPECT_TRUE(p.message.attachments.empty());
}

// The size listed for an attachment is the number of bytes its download gives, whatever
// the shape around it and its transfer encoding: sizes are counted without keeping the
// bytes, downloads keep them, and the two must not drift apart.
TEST(ParseMessage, ListedSizesAreTheDownloadedSizes) {
  // The picture is the one inline part and five regular attachments follow, which makes the six
  // listed below. The encodings are chosen to part encoded length from decoded length:
  // "=00=01=FFab=", a line break and "cd" come to 7 bytes. bad.gif has characters outside the
  // base64 alphabet and padding in the middle, where the test asks for agreement between the two
  // countings and not for a certain number.
  const std::string alternative_with_files =
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--a\nContent-Type: text/plain\n\nplain\n"
      "--a\nContent-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<p><img src=\"cid:pic@x\"></p>\n"
      "--r\nContent-Type: image/png\nContent-ID: <pic@x>\nContent-Transfer-Encoding: base64\n\n"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk\n+A8AAQUBAScY42YAAAAASUVORK5CYII=\n"
      "--r--\n"
      "--a--\n"
      "--m\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\n"
      "--m\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=q.bin\n"
      "Content-Transfer-Encoding: quoted-printable\n\n=00=01=FFab=\ncd\n"
      "--m\nContent-Type: application/zip\nContent-Disposition: attachment; filename=raw.zip\n\n"
      "PK\x03\x04 eight-bit bytes \xE9\xFF\n"
      "--m\nContent-Type: image/gif\nContent-Disposition: attachment; filename=bad.gif\n"
      "Content-Transfer-Encoding: base64\n\nR0lG*OD!lh\nAQAB==AAA\n"
      "--m\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=e\n"
      "Content-Transfer-Encoding: base64\n\n"
      "--m--\n";
  // The attached message has a JPEG of its own. The listing stops at the outer message/rfc822
  // part, so the inner picture gets no number and is counted in the raw text of the message around
  // it.
  const std::string forwarded_in_alternative =
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/plain; charset=utf-8\n\nsee below\n"
      "--m\nContent-Type: message/rfc822\n\n"
      "From: inner@x.test\nSubject: inner\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=n\n\n"
      "--n\nContent-Type: text/plain\n\ninner text\n"
      "--n\nContent-Type: image/jpeg\nContent-Transfer-Encoding: base64\n\n/9j/4AAQSkZJRg==\n"
      "--n--\n"
      "--m--\n";
  struct Case {
    const char* name;
    std::string_view raw;
    std::size_t listed;  // attachments and inline attachments together
  };
  const std::vector<Case> cases = {
      {"referenced and unreferenced Content-ID parts", corpus::kRelatedWithCid, 3},
      {"attached message", corpus::kNestedMessage, 1},
      {"inline picture inside alternative, then base64, quoted-printable, 8-bit, broken "
       "base64 and empty attachments",
       alternative_with_files, 6},
      {"attached message with parts of its own", forwarded_in_alternative, 1},
      {"legacy charsets", corpus::kLegacyCharsets, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Message m = parse(c.raw).message;
    // Joins the two lists because they share one numbering. The order does not matter, as the
    // index is read from each id and not from the position here.
    std::vector<core::AttachmentRef> listed = m.inline_attachments;
    listed.insert(listed.end(), m.attachments.begin(), m.attachments.end());
    EXPECT_EQ(listed.size(), c.listed);
    for (const auto& a : listed) {
      SCOPED_TRACE(a.attachment_id + " " + a.mime_type);
      // For text the two numbers may rightly differ: a Latin-1 "caf\xE9" is 4 bytes to download,
      // while its UTF-8 form is longer. Comparing them would fail on correct results, so text
      // parts still count towards the listed total but skip the comparison.
      if (a.mime_type.starts_with("text/")) continue;  // sized as converted text
      const std::string_view id = a.attachment_id;
      const auto slash = id.find('/');
      const auto colon = id.find(':');
      ASSERT_NE(slash, std::string_view::npos);
      ASSERT_NE(colon, std::string_view::npos);
      // For "42/0:inline" the slash is at 2 and the colon at 4, so one character, "0", is cut out.
      // Both positions must be checked first: with npos the arithmetic would wrap round and yield
      // a wrong slice.
      const std::uint64_t index = std::stoull(std::string(id.substr(slash + 1, colon - slash - 1)));
      const auto bytes = extract_attachment_bytes(c.raw, index);
      // A row whose multipart container has a Content-ID would stop here, since such a part is
      // listed with size 0 but has no bytes. None of the messages in this table has one.
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(a.size_bytes, bytes->size());
    }
  }
  // The empty base64 attachment is listed with no bytes, not skipped.
  const core::Message files = parse(alternative_with_files).message;
  // The attachment named "e" is the last part of the message, so it must be the last in the
  // regular list. The body check after it shows that the files around the alternative do not
  // disturb the choice of the plain text.
  ASSERT_FALSE(files.attachments.empty());
  EXPECT_EQ(files.attachments.back().filename, "e");
  EXPECT_EQ(files.attachments.back().size_bytes, 0u);
  EXPECT_EQ(files.body_text, "plain");
}

TEST(ParseMessage, CidReferenceDecidesInlineOrRegular) {
  // Returns an owning string that lives until the end of the full expression, long enough for the
  // parse call it is passed to. The two messages made by it differ in the HTML alone, so the HTML
  // must be what moves the image from one list to the other.
  const auto message = [](std::string_view html) {
    return "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=r\n\n"
           "--r\nContent-Type: text/html\n\n" +
           std::string(html) +
           "\n--r\nContent-Type: image/png\nContent-ID: <Pic@Example.COM>\n\nx\n--r--\n";
  };
  const ParsedMessage referenced = parse(message("<img src=\"CID:pic%40example.com\">"));
  ASSERT_EQ(referenced.message.inline_attachments.size(), 1u);
  EXPECT_EQ(referenced.message.inline_attachments[0].attachment_id, "42/0:inline");
  // The listed id drops the angle brackets but keeps the sender's letter case, so the folding used
  // for matching must not leak into the stored value.
  EXPECT_EQ(referenced.message.inline_attachments[0].content_id, "Pic@Example.COM");
  EXPECT_TRUE(referenced.message.attachments.empty());

  const ParsedMessage unreferenced = parse(message("<p>no image</p>"));
  EXPECT_TRUE(unreferenced.message.inline_attachments.empty());
  ASSERT_EQ(unreferenced.message.attachments.size(), 1u);
  // The number stays 0 when the image is not referenced; what changes is the list and the suffix.
  EXPECT_EQ(unreferenced.message.attachments[0].attachment_id, "42/0:regular");
  EXPECT_EQ(unreferenced.message.attachments[0].filename, "attachment");
}

TEST(ParseMessage, ImportanceFromXPriorityThenImportance) {
  struct Case {
    const char* name;
    const char* headers;
    core::MessageImportance want;
  };
  using enum core::MessageImportance;
  // The rows fix an order of decision. An X-Priority starting with 1 or 2 means high and one with
  // 4 or 5 means low, whatever Importance says. A 3, an empty value or an unknown word settles
  // nothing and passes the question to Importance, which is read in any letter case. If that gives
  // no answer either, the result is Normal.
  const std::vector<Case> cases = {
      {"none", "", Normal},
      {"2 with a comment", "X-Priority: 2 (High)\n", High},
      {"1", "X-Priority:1\n", High},
      {"4", "X-Priority: 4\n", Low},
      {"5 (Lowest)", "X-Priority:  5 (Lowest)\n", Low},
      {"3 then Importance in capitals", "X-Priority: 3\nImportance: LOW\n", Low},
      {"X-Priority wins over Importance", "X-Priority: 1\nImportance: low\n", High},
      {"empty X-Priority falls through", "X-Priority:\nImportance: High\n", High},
      {"unknown X-Priority falls through", "X-Priority: urgent\nImportance: normal\n", Normal},
      {"unknown Importance", "Importance: urgent\n", Normal},
      {"last X-Priority counts", "X-Priority: 1\nX-Priority: 5\n", Low},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header text of a row is either empty or ends in a line break, so the "\n" added after it
    // forms the blank line that closes the header block. A row without its final line break would
    // push "body" up against the headers.
    const std::string raw = std::string("From: a@x.test\n") + c.headers + "\nbody\n";
    EXPECT_EQ(parse(raw).message.importance, c.want);
  }
}

TEST(ParseMessage, DateHeaderElseReceivedElseEpoch) {
  // This instant is 2023-11-14T22:13:20Z, far from the epoch and from the dates in the headers, so
  // the printed result shows which of the three sources was used.
  const Instant received = Instant(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    const char* date_header;
    std::optional<Instant> received;
    const char* want;
  };
  // In the first row 23:30:15 at an offset of -0130 means adding an hour and a half, which crosses
  // midnight to 01:00:15 on 3 June. The row for the year 2400 has a well-formed date, yet it must
  // be treated like an unreadable one and not wrap to some other year.
  const std::vector<Case> cases = {
      {"readable date, in whole seconds, to UTC", "Date: Mon, 2 Jun 2025 23:30:15 -0130\n",
       received, "2025-06-03T01:00:15Z"},
      {"unreadable date takes the received time", "Date: sometime last week\n", received,
       "2023-11-14T22:13:20Z"},
      {"no date and no received time: epoch", "", std::nullopt, "1970-01-01T00:00:00Z"},
      {"beyond what the model holds takes the received time",
       "Date: Mon, 1 Jan 2400 00:00:00 +0000\n", received, "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = std::string("From: a@x.test\n") + c.date_header + "\nbody\n";
    EXPECT_EQ(core::format_instant(parse(raw, 1, {}, {}, c.received).message.date), c.want);
  }
}

TEST(ParseMessage, RawHeadersAreTheLastOccurrence) {
  const std::string raw =
      "From: a@x.test\n"
      "List-Id: First <first.example>\n"
      "List-Unsubscribe: <mailto:first@x.test>\n"
      "List-Id: Second list <second.example>\n"
      "List-Unsubscribe:\n <https://x.test/u>,\n\t<mailto:u@x.test>  \n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
      "Authentication-Results: mx.x.test;\n dkim=pass header.d=x.test\n"
      "Date: Tue, 1 Jul 2025 10:00:00 +0000\n"
      "Date: Wed, 2 Jul 2025 10:00:00 +0000\n"
      "\nbody\n";
  const ParsedMessage p = parse(raw);
  // List-Id is reduced to the identifier between the angle brackets, without the descriptive words
  // before it. The value comes from the second header, so the first is passed over entirely.
  EXPECT_EQ(p.message.list_id, "second.example");
  // White space is trimmed at the two ends, among it the line break right after the colon, but the
  // fold between the two links stays as line break and tab. A consumer that splits this value must
  // cope with folds inside it.
  EXPECT_EQ(p.message.list_unsubscribe, "<https://x.test/u>,\n\t<mailto:u@x.test>");
  EXPECT_EQ(p.message.list_unsubscribe_post, "List-Unsubscribe=One-Click");
  EXPECT_EQ(p.message.authentication_results, "mx.x.test;\n dkim=pass header.d=x.test");
  // The key takes the date header as raw text, with the space after the colon, and not the parsed
  // instant. Trimming it would change the key of messages already stored, even though the date
  // shown stays the same.
  EXPECT_EQ(p.key.date, " Wed, 2 Jul 2025 10:00:00 +0000");

  // Calls the lookup directly to show the rules the fields above rest on, among them a repeated
  // Content-Type, which the message model gives no view of.
  GPtr<GMimeMessage> m = parse_message_bytes(
      "From: a@x.test\nContent-Type: text/plain\nX-A: 1\nContent-Type: text/html\n"
      "X-Bin: caf\xE9\n\nx\n");
  ASSERT_TRUE(m);
  // The name is matched without regard to case, the last occurrence is taken, and the value comes
  // back untrimmed.
  EXPECT_EQ(last_raw_header(GMIME_OBJECT(m.get()), "content-type"), " text/html");
  EXPECT_EQ(last_raw_header(GMIME_OBJECT(m.get()), "x-a"), " 1");
  // A value that is not valid UTF-8 is reported in the same way as a header that is absent, so
  // callers cannot tell the two apart. This is the rule behind the missing List-Id in the golden
  // for 8-bit headers.
  EXPECT_EQ(last_raw_header(GMIME_OBJECT(m.get()), "X-Bin"), std::nullopt);
  EXPECT_EQ(last_raw_header(GMIME_OBJECT(m.get()), "X-Missing"), std::nullopt);
}

TEST(ParseMessage, FlagsLabelsAndDeliveryStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<FolderRole> labels;
    const char* content_type;
    bool read;
    bool starred;
    std::vector<FolderRole> want_labels;
  };
  const FolderRole dsn = FolderRole::custom("delivery-status");
  // Flags must match exactly, backslash and letter case included, whereas the media type and
  // report type match in any case. The delivery-status label goes after the labels passed in, and
  // is added just when it is not among them yet.
  const std::vector<Case> cases = {
      {"exact flags", {"\\Seen", "\\Flagged"}, {}, "text/plain", true, true, {}},
      {"flag case matters", {"\\seen", "\\FLAGGED", "Seen"}, {}, "text/plain", false, false, {}},
      {"labels kept in order",
       {},
       {FolderRole::Kind::Inbox, FolderRole::custom("Imported")},
       "text/plain",
       false,
       false,
       {FolderRole::Kind::Inbox, FolderRole::custom("Imported")}},
      {"report in any case with parameters",
       {},
       {FolderRole::Kind::Inbox},
       "MULTIPART/REPORT; boundary=z; report-type=delivery-status",
       false,
       false,
       {FolderRole::Kind::Inbox, dsn}},
      {"label given already is not repeated",
       {},
       {dsn},
       "multipart/report; report-type=\"delivery-status\"; boundary=z",
       false,
       false,
       {dsn}},
      {"other report types get no label",
       {},
       {},
       "multipart/report; report-type=disposition-notification; boundary=z",
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body serves all rows. For the multipart rows "z" is the boundary, so the content
    // type of a report row must declare it; for the text/plain rows the boundary lines are simply
    // body text and do not affect what is checked.
    const std::string raw = std::string("From: a@x.test\nMIME-Version: 1.0\nContent-Type: ") +
                            c.content_type + "\n\n--z\nContent-Type: text/plain\n\nx\n--z--\n";
    const ParsedMessage p = parse(raw, 1, c.flags, c.labels);
    EXPECT_EQ(p.message.is_read, c.read);
    EXPECT_EQ(p.message.is_starred, c.starred);
    // Compares the lists in order, so a label that is moved or doubled fails as well as one that
    // is missing.
    EXPECT_EQ(p.message.labels, c.want_labels);
  }
}

TEST(ParseMessage, BodiesOfHtmlOnlyAndPlainOnlyMessages) {
  const ParsedMessage html = parse(
      "From: a@x.test\nContent-Type: text/html; charset=utf-8\n\n<html><head><style>x</style>"
      "</head><body><p>Hi &amp; bye</p></body></html>\n");
  // Without a plain part the text is made from the HTML: the style content and the tags go, and
  // "&amp;" becomes "&". The HTML itself is kept as sent, with its final line break.
  EXPECT_EQ(html.message.body_text, "Hi & bye");
  EXPECT_EQ(html.message.body_html,
            "<html><head><style>x</style></head><body><p>Hi &amp; bye</p></body></html>\n");
  // The sample in the key comes from the derived text and not from the markup, so a change in how
  // HTML is turned into text also changes the key of messages that have HTML alone.
  EXPECT_EQ(html.key.body_sample, "Hi & bye");

  const ParsedMessage plain = parse("From: a@x.test\n\nJust text\n");
  EXPECT_EQ(plain.message.body_text, "Just text\n");
  EXPECT_EQ(plain.message.body_html, std::nullopt);

  // A body sample is cut back to a character start.
  std::string body(510, 'a');
  // The euro sign takes bytes 510 to 512, counted from 0, in a body of 510 + 3 + 87 = 600 bytes. A
  // sample cut after 511 or 512 bytes would end inside it, so the expected sample goes back to the
  // 510 letters before it. The padding after the sign makes sure the body is longer than the
  // sample.
  body += "\xE2\x82\xAC";
  body += std::string(87, 'b');
  const ParsedMessage cut = parse("From: a@x.test\nContent-Type: text/plain; charset=utf-8\n\n" +
                                  body);
  EXPECT_EQ(cut.key.body_sample, std::string(510, 'a'));
}

// UTF-8 and US-ASCII text that needs no conversion is read without GMime's converter; the
// result must be what the converter gives for every byte sequence, so each case is checked
// against GMime's own conversion as well as against the text it should be.
TEST(ParseMessage, TextPartsReadAsGMimeConvertsThem) {
  struct Case {
    const char* name;
    const char* content_type;  // null: no Content-Type header
    const char* encoding;      // null: none
    std::string body;
    std::string text;
  };
  using namespace std::string_literals;
  // What happens to a bad byte depends on the label. Where UTF-8 or US-ASCII is declared, the byte
  // is dropped; with no charset or an unknown one it becomes the replacement character EF BF BD.
  // Rows with a NUL need the s suffix, as a plain literal would stop at the NUL. Some literals are
  // split, as in "a\xFF" "b", because a hex escape would otherwise take the following letter as
  // another digit.
  const std::vector<Case> cases = {
      {"valid utf-8", "text/plain; charset=utf-8", nullptr,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
      {"charset name in upper case and quoted, byte order mark, noncharacters",
       "text/plain; charset=\"UTF-8\"", nullptr,
       "\xEF\xBB\xBFx\xEF\xBF\xBE\xF4\x8F\xBF\xBF\n", "\xEF\xBB\xBFx\xEF\xBF\xBE\xF4\x8F\xBF\xBF\n"},
      {"invalid bytes declared utf-8 are dropped", "text/plain; charset=utf-8", nullptr,
       "a\xFF" "b\xC3(c\n", "ab(c\n"},
      {"surrogate declared utf-8", "text/plain; charset=utf-8", nullptr,
       "s\xED\xA0\x80t\n", "st\n"},
      {"overlong form declared utf-8", "text/plain; charset=utf-8", nullptr,
       "o\xC0\xAFk\n", "ok\n"},
      {"sequence cut at the end declared utf-8", "text/plain; charset=utf-8", nullptr,
       "end\xE2\x82", "end"},
      {"NUL ends the text", "text/plain; charset=utf-8", nullptr, "before\0after\n"s, "before"},
      {"NUL ends ascii text", "text/plain; charset=us-ascii", nullptr, "a\0b\n"s, "a"},
      {"ascii", "text/plain; charset=US-ASCII", nullptr, "plain text\r\n", "plain text\r\n"},
      {"high byte declared ascii is dropped", "text/plain; charset=us-ascii", nullptr,
       "na\xC3\xAFve\n", "nave\n"},
      {"no charset, valid utf-8", "text/plain", nullptr, "\xC3\xA9t\xC3\xA9\n",
       "\xC3\xA9t\xC3\xA9\n"},
      {"no charset, invalid bytes replaced", "text/plain", nullptr, "a\xE9z\n",
       "a\xEF\xBF\xBDz\n"},
      {"no Content-Type at all", nullptr, nullptr, "x\xFFy\n", "x\xEF\xBF\xBDy\n"},
      {"latin-1", "text/plain; charset=iso-8859-1", nullptr, "caf\xE9\n", "caf\xC3\xA9\n"},
      {"utf-8 in base64", "text/plain; charset=utf-8", "base64", "Y2Fmw6kK\n",
       "caf\xC3\xA9\n"},
      {"invalid utf-8 in base64", "text/plain; charset=utf-8", "base64", "Y2Fm6Qo=\n", "caf\n"},
      {"utf-8 in quoted-printable", "text/plain; charset=utf-8", "quoted-printable",
       "<p>caf=C3=A9 =\nsoft</p>\n", "<p>caf\xC3\xA9 soft</p>\n"},
      {"unknown charset leaves the bytes", "text/plain; charset=x-no-such-charset", nullptr,
       "r\xC3\xA9sum\xE9\n", "r\xC3\xA9sum\xEF\xBF\xBD\n"},
      {"empty body", "text/plain; charset=utf-8", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = "From: a@x.test\n";
    if (c.content_type != nullptr) raw += "Content-Type: "s + c.content_type + "\n";
    if (c.encoding != nullptr) raw += "Content-Transfer-Encoding: "s + c.encoding + "\n";
    // The body is appended as a std::string, so an embedded NUL and all that follows it do reach
    // the parser.
    raw += "\n" + c.body;
    GPtr<GMimeMessage> gm = parse_message_bytes(raw);
    ASSERT_TRUE(gm);
    // The part is borrowed from the message. It must not be released here, and gm has to stay
    // alive for as long as part is used.
    GMimeObject* part = g_mime_message_get_mime_part(gm.get());
    ASSERT_TRUE(part != nullptr && GMIME_IS_TEXT_PART(part));
    // GMime returns a C string that the caller must free, and it may be null. As a C string it
    // ends at the first NUL, which is why the direct reading has to stop there too.
    char* converted = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    // Bytes that GMime passes through unconverted may not be UTF-8, so its result gets the same
    // repair before the comparison. The text is copied into by_gmime before the buffer is freed on
    // the next line.
    const std::string by_gmime = converted != nullptr ? lossy_utf8(converted) : std::string();
    g_free(converted);
    const std::string text = text_part_utf8(GMIME_TEXT_PART(part));
    EXPECT_EQ(text, by_gmime);
    EXPECT_EQ(text, c.text);
    // Checks the whole way through parse_message as well. For the empty body this demands a
    // present but empty text, because an absent optional does not compare equal to "".
    EXPECT_EQ(parse(raw).message.body_text, c.text);
  }
}

TEST(ParseMessage, SenderTextAndPlaceholder) {
  struct Case {
    const char* name;
    const char* from_header;
    std::string sender;
    core::EmailAddress from;
  };
  const std::vector<Case> cases = {
      {"name and address", "From: \"Doe, Jane\" <jane@x.test>\n", "Doe, Jane <jane@x.test>",
       {"Doe, Jane", "jane@x.test"}},
      {"address only", "From: jane@x.test\n", "jane@x.test", {std::nullopt, "jane@x.test"}},
      {"first of several", "From: a@x.test, b@x.test\n", "a@x.test", {std::nullopt, "a@x.test"}},
      {"no From header", "Subject: x\n", std::string(kPlaceholderSender),
       {std::nullopt, std::string(kPlaceholderSender)}},
      {"From without any address", "From: \n", std::string(kPlaceholderSender),
       {std::nullopt, std::string(kPlaceholderSender)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage p = parse(std::string(c.from_header) + "\nbody\n");
    // A missing or empty From does not make the input unreadable: it is still a parsed message.
    // The placeholder alone is therefore no sign that parsing failed.
    ASSERT_TRUE(p.parsed);
    EXPECT_EQ(p.key.sender, c.sender);
    EXPECT_EQ(p.message.from, c.from);
  }
}

TEST(ParseMessage, NamesWrittenAsSeveralEncodedWordsAreReadWhole) {
  // RFC 2047 §6.2: each word is decoded and the white space between adjacent words dropped,
  // so a space of the name is one the encoded text carries.
  struct Case {
    const char* name;
    const char* header;
    std::vector<core::EmailAddress> want;
  };
  // The row with the split character shows why joining must work on bytes: the first word decodes
  // to 4A C3 and the second begins with BC. Converted one by one, neither half is valid UTF-8;
  // joined first, C3 BC gives the "ü". In the row with two mailboxes, the comma ends a run, so the
  // third word stays with its own address.
  const std::vector<Case> cases = {
      {"two padded words", "=?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?TcO8bGxlcg==?= <j@x.test>",
       {{"J\xc3\xbcrgenM\xc3\xbcller", "j@x.test"}}},
      {"the space inside the first word",
       "=?UTF-8?B?SsO8cmdlbiA=?= =?UTF-8?B?TcO8bGxlcg==?= <j@x.test>",
       {{"J\xc3\xbcrgen M\xc3\xbcller", "j@x.test"}}},
      {"three words folded, charset in any case",
       "=?UTF-8?B?w4U=?=\n =?UTF-8?B?bmdz?=\n\t=?utf-8?b?dHLDtm0=?= <a@x.test>",
       {{"\xc3\x85ngstr\xc3\xb6m", "a@x.test"}}},
      {"a character split between two words", "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4=?= <j@x.test>",
       {{"J\xc3\xbcrgen", "j@x.test"}}},
      {"two charsets", "=?ISO-8859-1?B?SvxyZ2Vu?= =?UTF-8?B?TcO8bGxlcg==?= <j@x.test>",
       {{"J\xc3\xbcrgenM\xc3\xbcller", "j@x.test"}}},
      {"two mailboxes",
       "=?UTF-8?B?w4U=?= =?UTF-8?B?w4U=?= <a@x.test>, =?UTF-8?B?w5Y=?= <b@x.test>",
       {{"\xc3\x85\xc3\x85", "a@x.test"}, {"\xc3\x96", "b@x.test"}}},
      {"quoted-printable words", "=?UTF-8?Q?J=C3=BCrgen?= =?UTF-8?Q?_M=C3=BCller?= <j@x.test>",
       {{"J\xc3\xbcrgen M\xc3\xbcller", "j@x.test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address headers must all go through the same reading, so each name is tried in each of
    // them. All but the From round have no sender at all, which does not hinder the parse.
    for (const char* header : {"From", "To", "Cc", "Bcc", "Reply-To"}) {
      SCOPED_TRACE(header);
      const ParsedMessage p = parse(std::string(header) + ": " + c.header + "\n\nbody\n");
      ASSERT_TRUE(p.parsed);
      const std::string h = header;
      const core::Message& m = p.message;
      // From and Reply-To hold a single address and are compared with the first expected one,
      // while the three lists are compared whole. The two-mailbox row thus also checks that the
      // second address is left out of the single fields.
      if (h == "From") EXPECT_EQ(m.from, c.want.front());
      if (h == "Reply-To") EXPECT_EQ(m.reply_to, c.want.front());
      if (h == "To") EXPECT_EQ(m.to, c.want);
      if (h == "Cc") EXPECT_EQ(m.cc, c.want);
      if (h == "Bcc") EXPECT_EQ(m.bcc, c.want);
    }
  }
  // The message key keeps GMime's own reading of the sender: stored identifiers follow it.
  const ParsedMessage cut =
      parse("From: =?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?TcO8bGxlcg==?= <j@x.test>\n\nbody\n");
  // The key has the first word alone, although the message's own sender for this header is the
  // joined name. Using the corrected name here would give the same mail a new key.
  EXPECT_EQ(cut.key.sender, "J\xc3\xbcrgen <j@x.test>");

  // A subject written so reads whole too; the key keeps GMime's reading of it, and so does
  // the message where it differs (what stores written before hold).
  const struct {
    const char* header;
    const char* want;
    const char* earlier;  // none when GMime reads it whole
  } subjects[] = {
      {"=?UTF-8?B?SsO8cmdlbiA=?= =?UTF-8?B?TcO8bGxlcg==?=", "J\xc3\xbcrgen M\xc3\xbcller",
       "J\xc3\xbcrgen "},
      {"Re: =?UTF-8?B?w4U=?=\n =?UTF-8?B?w4U=?= done", "Re: \xc3\x85\xc3\x85 done",
       "Re: \xc3\x85 done"},
      {"=?UTF-8?B?SsO8cmdlbiBN?= =?UTF-8?B?w7xsbGVy?=", "J\xc3\xbcrgen M\xc3\xbcller", nullptr},
      {"=?UTF-8?Q?=C3=85?= =?UTF-8?Q?=C3=85?=", "\xc3\x85\xc3\x85", nullptr},
      {"plain words", "plain words", nullptr},
  };
  // The rows with an earlier text have padding, "=", at the end of their first word, and there
  // GMime's reading loses what the following word holds. The third row puts the same name in words
  // without padding, which GMime reads whole, so the subject has no second form to remember.
  for (const auto& c : subjects) {
    SCOPED_TRACE(c.header);
    const ParsedMessage p = parse(std::string("Subject: ") + c.header + "\n\nbody\n");
    ASSERT_TRUE(p.parsed);
    EXPECT_EQ(p.message.subject, std::optional<std::string>(c.want));
    // earlier_subject is set just when the two readings differ; a row without an earlier text
    // demands nullopt and not a copy of the subject.
    const auto earlier = c.earlier ? std::optional<std::string>(c.earlier) : std::nullopt;
    EXPECT_EQ(p.message.earlier_subject, earlier);
    // The key takes GMime's reading in both situations, which equals the corrected subject when
    // there is no earlier text.
    EXPECT_EQ(p.key.subject, c.earlier ? c.earlier : c.want);
  }
  EXPECT_EQ(parse("Subject: =?UTF-8?B?SsO8cmdlbiA=?= =?UTF-8?B?TcO8bGxlcg==?=\n\nbody\n").key.subject,
            "J\xc3\xbcrgen ");

  // Two words of 7 bytes become one of 14, encoded anew as 20 characters with a single pad. Gluing
  // the base64 texts together would leave "==" in the middle, so the words have to be decoded and
  // encoded again. The fold between them goes, while the text before and after stays as it was.
  EXPECT_EQ(join_base64_runs("a =?UTF-8?B?SsO8cmdlbg==?=\n =?UTF-8?B?TcO8bGxlcg==?= <j@x>, b"),
            "a =?UTF-8?B?SsO8cmdlbk3DvGxsZXI=?= <j@x>, b");
  // nullopt means that nothing was joined. A lone word, words with other text between them,
  // Q-encoded words, words in different charsets, a broken word and empty input are all left
  // alone. Bytes of different charsets must stay apart, because one joined word can carry a single
  // charset label.
  for (const char* unchanged : {"=?UTF-8?B?SsO8cmdlbg==?= <j@x>", "=?UTF-8?B?SsO8cmdlbg==?=x=?UTF-8?B?TQ==?=",
                                "=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "=?UTF-8?B?w4U=?= =?ISO-8859-1?B?xQ==?=",
                                "=?UTF-8?B?w4U=?= plain =?UTF-8?B?w4U=?=", "=?broken =?UTF-8?B?",
                                ""}) {
    SCOPED_TRACE(unchanged);
    EXPECT_EQ(join_base64_runs(unchanged), std::nullopt);
  }
}

// GMime's readings of Message-ID and In-Reply-To feed the stable identifiers: a library
// upgrade that reads them differently must fail here, not silently change identifiers.
TEST(ParseMessage, PinnedMessageIdReadings) {
  struct Case {
    const char* value;
    std::string key_id;                    // the Message-ID the key is made from
    std::optional<std::string> header;     // message_id_header
  };
  // The first id wins when there are several, and a value without angle brackets is accepted as it
  // stands, even one with spaces. Letter case is kept. An empty result appears in two forms: an
  // empty string in the key and an absent header in the message.
  const std::vector<Case> cases = {
      {"<a@b>", "a@b", "a@b"},
      {"<a@b> (comment)", "a@b", "a@b"},
      {"(comment) <a@b>", "a@b", "a@b"},
      {"a@b", "a@b", "a@b"},
      {"a@b (c@d)", "a@b", "a@b"},
      {"<a@b> <c@d>", "a@b", "a@b"},
      {"x@y z@w", "x@y", "x@y"},
      {"<a b@c>", "a b@c", "a b@c"},
      {"<A@B.Example>", "A@B.Example", "A@B.Example"},
      {"<no-at-sign>", "no-at-sign", "no-at-sign"},
      {"not an id at all", "not an id at all", "not an id at all"},
      {"<a@b", "a@b", "a@b"},
      {"<unknown>", "unknown", "unknown"},
      {"<\"quoted local\"@b>", "\"quoted local\"@b", "\"quoted local\"@b"},
      {"=?UTF-8?Q?abc?=", "abc", "abc"},
      {"<>", "", std::nullopt},
      {"   ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ParsedMessage p = parse(std::string("From: a@x.test\nMessage-ID: ") + c.value +
                                  "\n\nbody\n");
    EXPECT_EQ(p.key.message_id, c.key_id);
    EXPECT_EQ(p.message.message_id_header, c.header);
  }

  struct ReplyCase {
    const char* value;
    std::optional<std::string> want;
  };
  // The rules differ from those of Message-ID. Among ids set apart by spaces the last one counts,
  // but a comma after the first ends the reading there. A value that does not begin with an angle
  // bracket gives nothing, even if an id comes later, as in "Message of Mon, 1 Jan <x@y>".
  const std::vector<ReplyCase> replies = {
      {"<x@y>", "x@y"},
      {"<x@y> <z@w>", "z@w"},
      {"<x@y> <z@w> trailing words", "z@w"},
      {"<x@y> (comment)", "x@y"},
      {"<x@y>,<z@w>", "x@y"},
      {"<z@w> \"quoted <q@r>\"", "z@w"},
      {"<a@b", "a@b"},
      {"x@y", std::nullopt},
      {"x@y z@w", std::nullopt},
      {"Message of Mon, 1 Jan <x@y>", std::nullopt},
      {"just text", std::nullopt},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.value);
    const ParsedMessage p = parse(std::string("From: a@x.test\nIn-Reply-To: ") + c.value +
                                  "\n\nbody\n");
    EXPECT_EQ(p.message.in_reply_to, c.want);
  }
}

// A message cut off anywhere (a dropped connection, a truncated file) still parses into a
// well-formed message: texts in UTF-8, attachments numbered 0..n-1 across both lists, and
// no attachment past the end.
TEST(ParseMessage, EveryPrefixOfTheCorpusIsWellFormed) {
  // The list is kept by hand, so a message added to the corpus header is covered here once it is
  // added to this list too.
  const std::vector<std::string_view> corpus = {
      corpus::kRelatedWithCid, corpus::kNestedMessage,  corpus::kBrokenBoundary,
      corpus::kEightBitHeaders, corpus::kEncodedNames,  corpus::kLegacyCharsets,
      corpus::kDeliveryStatus, corpus::kMislabelledCharsets};
  for (const std::string_view whole : corpus) {
    // The range includes both ends: cut 0 is the empty input and cut equal to the size is the
    // whole message. The early cuts end inside a header and may be no message at all, and the
    // checks below must hold for those as well.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::string_view raw = whole.substr(0, cut);
      const ParsedMessage p = parse(raw, 3);
      const core::Message& m = p.message;
      // An absent text passes, since a cut may remove the field altogether; what is ruled out is a
      // present text that ends in half a character.
      const auto utf8 = [](const std::optional<std::string>& s) {
        return !s || is_valid_utf8(*s);
      };
      ASSERT_TRUE(utf8(m.subject) && utf8(m.body_text) && utf8(m.body_html) &&
                  is_valid_utf8(m.from.email) && utf8(m.from.display_name) &&
                  is_valid_utf8(p.key.body_sample))
          << "cut at " << cut;
      std::vector<std::string> ids;
      for (const auto& a : m.inline_attachments) ids.push_back(a.attachment_id);
      for (const auto& a : m.attachments) ids.push_back(a.attachment_id);
      // With n ids, each index below n and none seen twice, the numbers must be exactly 0 to n-1.
      // No separate check for gaps is needed.
      std::vector<bool> seen(ids.size(), false);
      for (const auto& a_id : ids) {
        ASSERT_TRUE(a_id.starts_with("3/")) << a_id;
        // For "3/0:inline" the rest after two characters is "0:inline", and stoul stops at the
        // colon. The offset 2 fits a uid of one digit, such as the 3 passed to parse above.
        const std::size_t index = std::stoul(a_id.substr(2));
        ASSERT_LT(index, ids.size()) << "cut at " << cut;
        ASSERT_FALSE(seen[index]) << "cut at " << cut;
        seen[index] = true;
      }
      // The first number past the listed ones must give nothing. Since extraction numbers the
      // parts on its own, this catches a cut at which it would find a part more than the listing
      // did.
      ASSERT_EQ(extract_attachment_bytes(raw, ids.size()), std::nullopt) << "cut at " << cut;
    }
  }
}

TEST(ParseMessage, DeepNestingIsBoundedByTheParser) {
  // GMime stops nesting multiparts at a fixed depth, so neither its parser nor our
  // selection recurses without bound on a hostile message.
  std::string raw = "From: a@x.test\nContent-Type: multipart/mixed; boundary=b0\n\n";
  constexpr int kLevels = 5000;
  // Each round opens a part of the level above and declares a boundary of its own, so b0 to b4999
  // are nested one in another. No boundary is closed, which leaves the parser with the whole depth
  // still open at the end of the input.
  for (int i = 1; i < kLevels; ++i) {
    raw += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
           std::to_string(i) + "\n\n";
  }
  raw += "--b" + std::to_string(kLevels - 1) + "\nContent-Type: text/plain\n\ndeep\n";
  const ParsedMessage p = parse(raw);
  EXPECT_TRUE(p.parsed);
  GPtr<GMimeMessage> m = parse_message_bytes(raw);
  ASSERT_TRUE(m);
  int depth = 0;
  // Walks down the first child of each multipart and stops at a leaf, at an empty multipart or at
  // null. The parts are borrowed from m, which has to outlive the walk.
  for (GMimeObject* o = g_mime_message_get_mime_part(m.get());
       o != nullptr && GMIME_IS_MULTIPART(o) && g_mime_multipart_get_count(GMIME_MULTIPART(o)) > 0;
       o = g_mime_multipart_get_part(GMIME_MULTIPART(o), 0)) {
    ++depth;
  }
  // The lower bound shows that real nesting took place and the upper one that it was cut short.
  // The exact depth is left open, so the test does not depend on the number GMime uses.
  EXPECT_GT(depth, 100);
  EXPECT_LT(depth, kLevels);
}

TEST(ParseMessage, BytesThatAreNoMessage) {
  const Instant received = Instant(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    std::string raw;
    std::optional<Instant> received;
    std::string body;
  };
  // The raw input becomes the body as a whole, with the byte 0xFF replaced by EF BF BD. In the
  // last row nothing is taken for a header, so the first line and the blank line stay in the text.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, ""},
      {"binary", std::string("\x01\x02\xFF garbage", 11), received,
       "\x01\x02\xEF\xBF\xBD garbage"},
      {"first line is no header", "no colon line\n\nbody", received, "no colon line\n\nbody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage p =
        parse(c.raw, 9, {"\\Seen"}, {FolderRole::Kind::Inbox}, c.received);
    EXPECT_FALSE(p.parsed);
    EXPECT_EQ(p.message.body_text, c.body);
    EXPECT_EQ(p.message.from, (core::EmailAddress{std::nullopt, std::string(kPlaceholderSender)}));
    // Without a received time the date is a default Instant, the epoch, just as for a message that
    // parses but has no date.
    EXPECT_EQ(p.message.date, c.received.value_or(Instant{}));
    // What the caller knows from outside the bytes, namely labels, flags, account and received
    // time, is kept even when the content cannot be read, so the entry still shows up in its
    // folder.
    EXPECT_EQ(p.message.labels, std::vector<FolderRole>{FolderRole::Kind::Inbox});
    EXPECT_TRUE(p.message.is_read);
    EXPECT_EQ(p.message.subject, std::nullopt);
    EXPECT_EQ(p.message.account_id.text, "acct");
    // The sender in the key is empty here, whereas a parsed message without From has the
    // placeholder in it. The body sample is thus the one thing that tells such entries apart by
    // key, and two unreadable messages with the same text get equal key inputs.
    EXPECT_EQ(p.key, (MessageKeyInputs{"", "", "", "", c.body}));
  }
}

}  // namespace
}  // namespace orlin::mime
