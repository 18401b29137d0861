// Golden selections of text bodies, HTML bodies and attachments (RFC 8621 §4.1.4). The
// attachment numbering and so the attachment identifiers of stored messages depend on
// them: a change here is a change of identifiers.
#include "mime/body_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/gmime_handle.h"

namespace orlin::mime {
namespace {

// "0:multipart/mixed 1:text/plain ... | text 1 | html 1 | att 2 3"
std::string summary(std::string_view raw) {
  // Must stay in scope until the string is built, since the lists in `p` borrow this message's
  // parts and own nothing.
  GPtr<GMimeMessage> m = parse_message_bytes(raw);
  // A failed parse becomes ordinary text, so the case fails on a readable mismatch instead of
  // dereferencing a null handle.
  if (!m) return "no message";
  const BodyParts p = select_body_parts(m.get());
  // Turns a part pointer into its position in `all`, by identity and not by type. Two text/plain
  // parts of one message therefore stay distinct, as in "text 1 2 3", where 1 and 3 are both plain
  // text.
  const auto index_of = [&](GMimeObject* o) {
    for (std::size_t i = 0; i < p.all.size(); ++i) {
      if (p.all[i] == o) return std::to_string(i);
    }
    // parse_structure adds a part to `all` before it puts it in a body or attachment list, so a
    // "?" in a summary means that this order no longer holds.
    return std::string("?");
  };
  std::string out;
  // Index 0 is the root and the containers are numbered too. The first leaf of a multipart/mixed
  // message is therefore 1, and a leaf one container deeper starts at 2.
  for (std::size_t i = 0; i < p.all.size(); ++i) {
    out += (i ? " " : "") + std::to_string(i) + ":" + media_type(p.all[i]);
  }
  // Writes indexes in list order, so a case pins the order of the parts as well as their presence.
  // An empty list still writes its name: a lone text part declared an attachment ends in "| text |
  // html | att 1".
  const auto list = [&](const char* name, const std::vector<GMimeObject*>& l) {
    out += std::string(" | ") + name;
    for (auto* o : l) out += " " + index_of(o);
  };
  list("text", p.text_body);
  list("html", p.html_body);
  list("att", p.attachments);
  return out;
}

// Builds a multipart entity that begins with its own Content-Type header, so the result can serve
// as a message body or as an entry in another call's `parts`. Nested calls need different
// boundaries, hence "b1" outside and "b2" inside; with the same one, the inner delimiters would
// also end the outer parts. `extra` is pasted straight after the quoted boundary, so it has to
// bring its own leading "; ".
std::string multipart(std::string_view type, std::string_view boundary,
                      const std::vector<std::string>& parts, std::string_view extra = "") {
  std::string out = "Content-Type: multipart/" + std::string(type) + "; boundary=\"" +
                    std::string(boundary) + "\"" + std::string(extra) + "\n\n";
  // The newline added after a part belongs to the delimiter that follows it, so the part's own
  // final newline stays in its content.
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\n" + p + "\n";
  out += "--" + std::string(boundary) + "--\n";
  return out;
}

// Each of these samples is a complete entity: headers, a blank line, then content. That lets
// message() use one as the root and multipart() use one as a child.
const std::string kPlain = "Content-Type: text/plain; charset=utf-8\n\nplain text\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\n\n<p>html</p>\n";
// Has neither a disposition nor a name, so its place decides: a body part and an attachment within
// mixed, only an attachment directly inside alternative or after the first part of related.
const std::string kImage = "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0K\n";
// An attachment wherever it stands, on two grounds: the disposition says so, and application/pdf
// is not among the types that can be shown inline.
const std::string kPdf =
    "Content-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: attachment; "
    "filename=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n";

// Ends after MIME-Version without a blank line on purpose. `body` must start with header lines,
// which join the message's own header block; a blank line here would turn its Content-Type into
// plain body text.
std::string message(const std::string& body) {
  return "From: a@x.test\nTo: b@x.test\nSubject: s\nMIME-Version: 1.0\n" + body;
}

TEST(BodyParts, GoldenSelections) {
  // `want` is compared with the whole summary, so a change in traversal order, a media type or any
  // one list fails the case. `name` serves only to label a failure.
  struct Case {
    const char* name;
    std::string raw;
    const char* want;
  };
  // Two traces help when editing these. With only HTML in an alternative, both lists start at
  // length 0; afterwards text is still 0 and html is 1, so the part is copied across, giving "text
  // 1 | html 1". With mixed {plain, image} inside an alternative, the plain part at 2 stops HTML
  // collection for that inner level, so the image at 3 goes to text and attachments only. The
  // outer level still has its HTML list and puts part 4 there, giving "text 2 3 | html 4 | att 3".
  const std::vector<Case> cases = {
      {"single plain part is both bodies", message(kPlain),
       "0:text/plain | text 0 | html 0 | att"},
      {"no content type at all defaults to plain text",
       "From: a@x.test\nSubject: bare\n\nhello\n", "0:text/plain | text 0 | html 0 | att"},
      {"single html part is both bodies", message(kHtml), "0:text/html | text 0 | html 0 | att"},
      {"alternative plain and html", message(multipart("alternative", "b1", {kPlain, kHtml})),
       "0:multipart/alternative 1:text/plain 2:text/html | text 1 | html 2 | att"},
      {"alternative with html only: html stands in for text",
       message(multipart("alternative", "b1", {kHtml})),
       "0:multipart/alternative 1:text/html | text 1 | html 1 | att"},
      {"alternative with plain only: plain stands in for html",
       message(multipart("alternative", "b1", {kPlain})),
       "0:multipart/alternative 1:text/plain | text 1 | html 1 | att"},
      {"mixed with attachment disposition and pdf",
       message(multipart("mixed", "b1",
                         {kPlain, "Content-Type: image/png\nContent-Disposition: attachment\n\nx",
                          kPdf})),
       "0:multipart/mixed 1:text/plain 2:image/png 3:application/pdf | text 1 | html 1 | att 2 "
       "3"},
      {"inline image between two text parts of mixed: body part and attachment",
       message(multipart("mixed", "b1", {kPlain, kImage, kPlain})),
       "0:multipart/mixed 1:text/plain 2:image/png 3:text/plain | text 1 2 3 | html 1 2 3 | att "
       "2"},
      {"named text part after the first is an attachment",
       message(multipart("mixed", "b1",
                         {kPlain, "Content-Type: text/plain; name=\"notes.txt\"\n\nnotes"})),
       "0:multipart/mixed 1:text/plain 2:text/plain | text 1 | html 1 | att 2"},
      {"related: only the first part is a body",
       message(multipart("related", "b1",
                         {kHtml, "Content-Type: image/png\nContent-ID: <logo@x>\n\nx"})),
       "0:multipart/related 1:text/html 2:image/png | text 1 | html 1 | att 2"},
      {"alternative of plain and related html with cid image",
       message(multipart(
           "alternative", "b1",
           {kPlain, multipart("related", "b2",
                              {kHtml, "Content-Type: image/png\nContent-ID: <logo@x>\n\nx"})})),
       "0:multipart/alternative 1:text/plain 2:multipart/related 3:text/html 4:image/png | text "
       "1 | html 3 | att 4"},
      {"mixed of alternative and attachment",
       message(multipart("mixed", "b1",
                         {multipart("alternative", "b2", {kPlain, kHtml}), kPdf})),
       "0:multipart/mixed 1:multipart/alternative 2:text/plain 3:text/html 4:application/pdf | "
       "text 2 | html 3 | att 4"},
      {"image inside alternative is an attachment",
       message(multipart("alternative", "b1", {kPlain, kImage, kHtml})),
       "0:multipart/alternative 1:text/plain 2:image/png 3:text/html | text 1 | html 3 | att 2"},
      {"plain inside an alternative branch stops html collection for that level",
       message(multipart("alternative", "b1",
                         {multipart("mixed", "b2", {kPlain, kImage}), kHtml})),
       "0:multipart/alternative 1:multipart/mixed 2:text/plain 3:image/png 4:text/html | text 2 "
       "3 | html 4 | att 3"},
      {"attached message is one attachment, never entered",
       message(multipart("mixed", "b1",
                         {kPlain, "Content-Type: message/rfc822\n\nFrom: c@x.test\nSubject: "
                                  "inner\nContent-Type: text/html\n\n<p>inner</p>\n"})),
       "0:multipart/mixed 1:text/plain 2:message/rfc822 | text 1 | html 1 | att 2"},
      {"delivery status notice",
       message(multipart(
           "report", "b1",
           {kPlain,
            "Content-Type: message/delivery-status\n\nReporting-MTA: dns; mx.x.test\n\n"
            "Final-Recipient: rfc822; c@x.test\nAction: failed\nStatus: 5.1.1\n",
            "Content-Type: text/rfc822-headers\n\nFrom: a@x.test\nSubject: lost\n"},
           "; report-type=delivery-status")),
       "0:multipart/report 1:text/plain 2:message/delivery-status 3:text/rfc822-headers | text "
       "1 | html 1 | att 2 3"},
      {"first part declared attachment: no body at all",
       message(multipart("mixed", "b1",
                         {"Content-Type: text/plain\nContent-Disposition: attachment; "
                          "filename=x.txt\n\nx"})),
       "0:multipart/mixed 1:text/plain | text | html | att 1"},
      {"upper-case media types compare in lower case",
       message(multipart("ALTERNATIVE", "b1",
                         {"Content-Type: TEXT/PLAIN\n\nx", "Content-Type: Text/HTML\n\n<p>x</p>"})),
       "0:multipart/alternative 1:text/plain 2:text/html | text 1 | html 2 | att"},
  };
  for (const auto& c : cases) {
    // The message label is needed because the cases share one assertion line, and EXPECT_EQ lets
    // the loop go on, so one run reports each case that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(c.raw), c.want);
  }
}

}  // namespace
}  // namespace orlin::mime
