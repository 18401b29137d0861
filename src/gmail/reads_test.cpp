// Reads: thread messages with bodies Gmail keeps apart, attachments by each identifier
// form, the raw source under its cap, attached messages and server search.

#include <gtest/gtest.h>

#include "gmail/backend_test_support.h"
#include "gmail/codecs.h"
#include "gmail/parts.h"

namespace orlin::gmail {
namespace {

using core::MessageId;
using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::Rig;
using test::RouteTransport;
using test::run;
using K = ProviderError::Kind;

// Builds a 200 answer for the fake transport's routes; the middle field stays empty in both
// helpers, so no test here depends on it.
HttpResponse ok(std::string body) { return HttpResponse{std::move(body), {}, 200}; }
// Answers with an error status and an empty JSON object, so a failing read has only the status
// code to go by.
HttpResponse status(std::uint16_t s) { return HttpResponse{"{}", {}, s}; }

std::string b64(std::string_view s) { return encode_base64url(s); }

// Splices `body` in unquoted, so callers must pass a complete JSON object: either `data` for a
// body sent inline or `attachmentId` for one kept apart. Nothing is escaped.
std::string text_part(std::string_view mime, std::string body) {
  return R"({"mimeType":")" + std::string(mime) + R"(","headers":[],"body":)" + body + "}";
}

// Wraps a payload as one message of thread t1. The payload is spliced in as raw JSON, and every
// message gets the same internalDate, so the date cannot tell two of them apart.
std::string message(std::string_view id, std::string payload) {
  return R"({"id":")" + std::string(id) +
         R"(","threadId":"t1","labelIds":["INBOX"],"internalDate":"1700000000000","payload":)" +
         payload + "}";
}

// m1: inline text, HTML kept apart (fetched); m2: HTML kept apart, over 10 MiB; m3: text
// kept apart and gone (404).
std::string thread_fixture() {
  // One message with both kinds of body: "hello" arrives in the part itself, while the HTML part
  // carries only the id A1 and needs a second request.
  const std::string m1 = message(
      "m1",
      R"({"mimeType":"multipart/alternative","headers":[{"name":"Subject","value":"s"}],"parts":[)" +
          text_part("text/plain", R"({"size":5,"data":")" + b64("hello") + R"("})") + "," +
          text_part("text/html", R"({"size":100,"attachmentId":"A1"})") + "]}");
  // 20000000 bytes is above 10 MiB (10485760), so the declared size alone must keep this body from
  // being fetched.
  const std::string m2 =
      message("m2", text_part("text/html", R"({"size":20000000,"attachmentId":"Big"})"));
  // Ten bytes is well within the limit, so this body is asked for; it is the 404 that leaves the
  // message incomplete, not its size.
  const std::string m3 =
      message("m3", text_part("text/plain", R"({"size":10,"attachmentId":"Gone"})"));
  return R"({"id":"t1","messages":[)" + m1 + "," + m2 + "," + m3 + "]}";
}

// A message whose bodies all arrived gets body_rev 1; one with a body left out, for its size or
// because it is gone, stays at 0 and does not fail the thread.
TEST(GmailReads, ThreadFetchesBodiesKeptApartWithinTheLimit) {
  Rig rig;
  // Whatever is not listed here gets a 404. That is how "Gone" disappears, and "Big" would get the
  // same answer, so only the path list at the end shows that it was skipped rather than tried.
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.url.ends_with("/threads/t1?format=full")) return ok(thread_fixture());
    if (r.url.ends_with("/messages/m1/attachments/A1")) {
      // The sizes are not matched against the content: the thread says 100, this answer says 12,
      // and the data decodes to 11 bytes, yet the body is accepted.
      return ok(R"({"size":12,"data":")" + b64("<p>html</p>") + R"("})");
    }
    return status(404);
  };
  // The id carries the "gml/" prefix, which must be gone in the URL; the next test passes a bare
  // "t1", which works as well.
  auto messages = run(rig.backend->fetch_thread_messages(core::ThreadId{"gml/t1"}));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].body_rev, 1);
  EXPECT_EQ((*messages)[0].body_html, "<p>html</p>");
  EXPECT_EQ((*messages)[0].body_text, "hello");
  EXPECT_EQ((*messages)[1].body_rev, 0);
  EXPECT_EQ((*messages)[1].body_html, std::nullopt);
  EXPECT_EQ((*messages)[2].body_rev, 0);
  // The oversized body is never asked for.
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"/threads/t1?format=full", "/messages/m1/attachments/A1",
                                      "/messages/m3/attachments/Gone"}));
}

// Only a 404 on a separate body is tolerated. With a 500 the whole read fails, so the caller gets
// an error instead of messages that look merely incomplete.
TEST(GmailReads, ThreadReadFailsOnlyOnOtherErrors) {
  Rig rig;
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    // The thread itself still answers 200, so the 500 can only come from a body fetch, the first
    // being A1 of m1.
    if (r.url.ends_with("?format=full")) return ok(thread_fixture());
    return status(500);
  };
  auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"t1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Gmail HTTP 500");
  // All inline: one request, every message complete.
  Rig inline_rig;
  inline_rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return ok(R"({"id":"t1","messages":[)" +
              message("m1", text_part("text/plain", R"({"data":")" + b64("x") + R"("})")) + "]}");
  };
  auto whole = run(inline_rig.backend->fetch_thread_messages(core::ThreadId{"gml/t1"}));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].body_rev, 1);
  // With the text already in the part there is nothing left to fetch, so the thread request stays
  // the only one.
  EXPECT_EQ(inline_rig.transport->log.size(), 1u);
}

// Runs one table over the three id forms: a plain Gmail id goes to the attachments endpoint,
// "data:" is looked up in the full message, and "rfc822:" is cut from the raw source. Malformed
// ids must fail before any request.
TEST(GmailReads, AttachmentIdentifierForms) {
  const std::string inline_bytes = "inline bytes";
  // Drops the five characters of "data:" to leave the bare digits, from which the wrong forms
  // below are made.
  const std::string digits = inline_data_attachment_id(inline_bytes).substr(5);
  std::string upper = digits;
  // toupper needs a value that fits unsigned char, hence the inner cast. The upper-case case works
  // only while the digits contain a letter: with other inline_bytes giving decimal digits alone,
  // `upper` would equal `digits` and match.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string full = R"({"id":"m1","payload":)" +
                           text_part("image/png", R"({"data":")" + b64(inline_bytes) + R"("})") +
                           "}";
  // A set `bytes` means success, and `kind` and `detail` are then not looked at; K::Remote only
  // fills the slot. `paths` is checked either way.
  struct Case {
    const char* name;
    std::string message_id;
    std::string attachment_id;
    std::optional<std::string> bytes;
    K kind;
    std::string detail;
    std::vector<std::string> paths;
  };
  // An empty path list means the id was refused by its form alone. Upper-case digits pass that
  // check and cost a full fetch before nothing matches, whereas fifteen digits are refused at
  // once. "rfc822:0" is well formed too, so it fails only after the raw source has been read.
  std::vector<Case> cases = {
      {"gmail attachment id",
       "gml/m1",
       "ATT_1-x",
       "payload",
       K::Remote,
       "",
       {"/messages/m1/attachments/ATT_1-x"}},
      {"inline data",
       "gml/m1",
       "data:" + digits,
       inline_bytes,
       K::Remote,
       "",
       {"/messages/m1?format=full"}},
      {"upper-case digits match nothing",
       "gml/m1",
       "data:" + upper,
       std::nullopt,
       K::NotFound,
       "no inline part \"data:" + upper + "\" in message \"gml/m1\"",
       {"/messages/m1?format=full"}},
      {"fifteen digits",
       "gml/m1",
       "data:" + digits.substr(1),
       std::nullopt,
       K::NotFound,
       "attachment id \"data:" + digits.substr(1) + "\" is not a Orlin inline-data id",
       {}},
      {"empty message id",
       "gml/",
       "A",
       std::nullopt,
       K::NotFound,
       "attachment id \"A\" of message \"gml/\" is not a Gmail id",
       {}},
      {"dotted message id",
       "gml/m.1",
       "A",
       std::nullopt,
       K::NotFound,
       "attachment id \"A\" of message \"gml/m.1\" is not a Gmail id",
       {}},
      {"padded attachment id",
       "gml/m1",
       "A=",
       std::nullopt,
       K::NotFound,
       "attachment id \"A=\" of message \"gml/m1\" is not a Gmail id",
       {}},
      {"bare rfc822",
       "gml/m1",
       "rfc822:",
       std::nullopt,
       K::NotFound,
       "attachment id \"rfc822:\" is not a Orlin attached-mail id",
       {}},
      {"signed rfc822",
       "gml/m1",
       "rfc822:+1",
       std::nullopt,
       K::NotFound,
       "attachment id \"rfc822:+1\" is not a Orlin attached-mail id",
       {}},
      {"no attached mail",
       "gml/m1",
       "rfc822:0",
       std::nullopt,
       K::NotFound,
       "attached mail 0 not found in message \"gml/m1\"",
       {"/messages/m1?format=minimal", "/messages/m1?format=raw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
      if (r.url.ends_with("?format=full")) return ok(full);
      // The estimate must stay under the raw-export cap, or the raw request expected for
      // "rfc822:0" would not follow.
      if (r.url.ends_with("?format=minimal")) return ok(R"({"id":"m1","sizeEstimate":40})");
      if (r.url.ends_with("?format=raw")) {
        return ok(R"({"raw":")" + b64("Subject: plain\r\n\r\nno attachments\r\n") + R"("})");
      }
      return ok(R"({"size":7,"data":")" + b64("payload") + R"("})");
    };
    auto r = run(rig.backend->fetch_attachment(MessageId{c.message_id}, c.attachment_id));
    // Compared before the branch on the outcome, so refused ids are also held to their exact
    // requests.
    EXPECT_EQ(rig.transport->paths(), c.paths);
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

// A 200 answer can still fail: without `data` the attachment counts as not found, while data that
// does not decode is a remote error.
TEST(GmailReads, AttachmentAnswersWithoutUsableData) {
  struct Case {
    std::string body;
    K kind;
    std::string detail;
  } cases[] = {
      {R"({"size":3})", K::NotFound, "attachment data missing"},
      {R"({"data":"ab=="})", K::Remote, "attachment base64url decode failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rig rig;
    rig.transport->route = [&](const HttpRequest&) -> RouteTransport::Answer { return ok(c.body); };
    auto r = run(rig.backend->fetch_attachment(MessageId{"gml/m1"}, "A1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

// Ordinals start at zero and count only the message/rfc822 parts: the text/plain part comes first
// in the mail, yet 0 yields "first" and 1 yields "second".
TEST(GmailReads, AttachedMessagesByOrdinal) {
  const std::string first = "From: a@example.com\r\nSubject: first\r\n\r\none\r\n";
  const std::string second = "From: b@example.com\r\nSubject: second\r\n\r\ntwo\r\n";
  // `first` and `second` both end in CRLF, which puts the boundary after them at the start of a
  // line; without it the parts would run together.
  const std::string raw =
      "From: me@example.com\r\nSubject: outer\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nouter body\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\n" +
      first + "--B\r\nContent-Type: message/rfc822\r\n\r\n" + second + "--B--\r\n";
  auto zero = attached_message_bytes(raw, 0);
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->find("Subject: first"), std::string::npos);
  EXPECT_EQ(zero->find("Subject: second"), std::string::npos);
  auto one = attached_message_bytes(raw, 1);
  ASSERT_TRUE(one);
  EXPECT_NE(one->find("Subject: second"), std::string::npos);
  // Two attached mails make 1 the last valid ordinal; 2, like any ordinal in an empty source,
  // yields nothing.
  EXPECT_FALSE(attached_message_bytes(raw, 2));
  EXPECT_FALSE(attached_message_bytes("", 0));

  Rig rig;
  rig.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
    // An estimate of 500 bytes lets the backend go on to the raw request, which the fallback below
    // answers.
    if (r.url.ends_with("?format=minimal")) return ok(R"({"sizeEstimate":500})");
    return ok(R"({"raw":")" + b64(raw) + R"("})");
  };
  auto bytes = run(rig.backend->fetch_attachment(MessageId{"gml/m1"}, "rfc822:1"));
  ASSERT_TRUE(bytes);
  // Ties the backend to the helper checked above: "rfc822:1" must give exactly the bytes of
  // ordinal 1.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *one);
}

// The cap is 26214400 bytes (25 MiB) and inclusive: that estimate is still downloaded, one byte
// more is refused. Only a numeric estimate is judged, so a huge one sent as a string does not stop
// the download.
TEST(GmailReads, RawSourceUnderTheCap) {
  // `estimate` and `raw` are JSON fragments, not values: the string estimate brings its own
  // quotes, and `raw` is a whole member, or empty for an answer of "{}".
  struct Case {
    const char* name;
    std::string estimate;
    std::string raw;
    std::optional<std::string> bytes;
    K kind;
    std::string detail;
  } cases[] = {
      {"at the cap", "26214400", R"("raw":")" + b64("Subject: x\r\n\r\n") + "\"",
       "Subject: x\r\n\r\n", K::Remote, ""},
      {"over the cap", "26214401", "", std::nullopt, K::Remote,
       "message is about 26214401 bytes, over the 26214400 byte raw-export cap; not downloaded"},
      {"estimate as a string is not judged", R"("99999999999")", R"("raw":")" + b64("x") + "\"",
       "x", K::Remote, ""},
      {"no raw", "10", R"("id":"m1")", std::nullopt, K::NotFound, "raw message source missing"},
      {"empty raw", "10", R"("raw":"")", std::nullopt, K::NotFound, "raw message source is empty"},
      {"bad raw", "10", R"("raw":"a")", std::nullopt, K::Remote,
       "raw message base64url decode failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
      if (r.url.ends_with("?format=minimal")) return ok(R"({"sizeEstimate":)" + c.estimate + "}");
      return ok("{" + c.raw + "}");
    };
    auto r = run(rig.backend->fetch_raw_message(MessageId{"gml/m1"}));
    if (c.bytes) {
      ASSERT_TRUE(r);
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes);
      // The estimate has to come first, since it decides whether the source is requested at all.
      EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"/messages/m1?format=minimal",
                                                                  "/messages/m1?format=raw"}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  // Over the cap nothing but the estimate is asked for.
  Rig rig;
  // Answers every URL alike, so a stray raw request would go through and show up in the path list.
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return ok(R"({"sizeEstimate":30000000})");
  };
  EXPECT_FALSE(run(rig.backend->fetch_raw_message(MessageId{"gml/m1"})));
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/messages/m1?format=minimal"});
  EXPECT_FALSE(rig.backend->raw_cancel_requires_reconnect());
}

// The search listing gives only ids, so each thread is fetched in turn; one that answers 404 is
// dropped from the result instead of failing the search.
TEST(GmailReads, SearchEncodesTheQueryAndHydratesEachThread) {
  Rig rig;
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    // Matches by content because the encoded query follows; "/threads/t1?" below cannot match the
    // listing URL.
    if (r.url.find("/threads?q=") != std::string::npos) {
      return ok(R"({"threads":[{"id":"t1"},{"id":"gone"}]})");
    }
    if (r.url.find("/threads/t1?") != std::string::npos) {
      return ok(
          R"({"id":"t1","messages":[)" +
          message("m1",
                  R"({"mimeType":"text/plain","headers":[{"name":"Subject","value":"found"}]})") +
          "]}");
    }
    return status(404);
  };
  auto found = run(rig.backend->search("from:a b&c"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].thread_id.text, "gml/t1");
  // Left unencoded, the "&" would end the q parameter and cut the search to "from:a b". Only the
  // first request is pinned here.
  EXPECT_EQ(rig.transport->paths().front(), "/threads?q=from%3Aa%20b%26c");
}

}  // namespace
}  // namespace orlin::gmail
