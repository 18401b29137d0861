// The Gmail HTTPS transport against an in-process TLS server on 127.0.0.1 whose test CA is
// the account's extra authority: the exact request, response framing, the ceiling, the
// spacing, the budget and the kinds of its failures.

#include "rest/gmail_tls_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "auth/account_trust.h"
#include "rest/gmail_raw_read.h"
#include "rest/http_wire.h"
#include "testing/async.h"
#include "testing/https_service.h"

namespace orlin::rest::gmail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using Kind = TransportError::Kind;

// An HTTPS server for one test, with the certificates a client needs to accept it. Member order
// matters: `leaf` is issued from `pki`, and `service` takes `leaf` and calls `reply`, so it is
// built last and destroyed first. The initialisers capture `this`, so a Peer must stay where it
// was built and not be copied or moved.
struct Peer {
  testing::TestPki pki = testing::TestPki::make("Gmail Transport");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    // The URLs from `url` name the host by its address, so the certificate has to carry that
    // address for the client's host check to pass.
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s, /*from_root=*/true);
  }();
  // The service reaches this through a lambda that looks it up at each request, so a test may
  // assign another reply after the server is up, as long as it does so before sending.
  std::function<ScriptedReply(const testing::HttpExchange&)> reply = [](const auto&) {
    return ScriptedReply::json(200, "{}");
  };
  testing::HttpsService service{leaf,
                                [this](const testing::HttpExchange& ex) { return reply(ex); }};

  // Trust holding the test root as an extra authority. A transport that is not given it knows the
  // public roots alone and refuses this server in the handshake.
  auth::AccountTrustPtr trust() const {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w));
  }
  std::string url(const std::string& path = "/gmail/v1/users/me/profile") const {
    return "https://127.0.0.1:" + std::to_string(service.port()) + path;
  }
};

HttpRequest bearer_get(std::string url) {
  auto r = HttpRequest::get(std::move(url));
  r.bearer = "tok-1";
  return r;
}

// Runs one request to its end on an event loop of its own, so tests can read the answer like that
// of a plain call. Tests that move a manual clock while a request is pending spawn it themselves
// instead.
Result<HttpResponse, TransportError> send(TlsHttpTransport& t, HttpRequest r) {
  asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), t.send(std::move(r)));
  auto out = testing::drive(ctx, h);
  // Two layers wrap the transport's own result, and both must be filled before it can be read. A
  // run that did not finish turns into a network error with its own text, so it fails the caller's
  // checks rather than reading an empty value.
  if (!out || !*out) return fail(TransportError::network("did not finish"));
  return std::move(**out);
}

TEST(GmailTlsTransport, WritesTheExactRequestHead) {
  Peer peer;
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  // The query string has to reach the request line unchanged, which the expected head below
  // checks.
  auto got = send(t, bearer_get(peer.url("/gmail/v1/users/me/threads?maxResults=2")));
  ASSERT_TRUE(got) << got.error().text;
  core::json::Value::Object body;
  body.push_back({"topicName", core::json::Value("projects/p/topics/t")});
  auto post = HttpRequest::with_body(HttpMethod::Post, peer.url("/gmail/v1/users/me/watch"),
                                     core::json::Value(body));
  post.bearer = "tok-2";
  ASSERT_TRUE(send(t, post));
  auto seen = peer.service.requests();
  ASSERT_EQ(seen.size(), 2u);
  // RFC 9110 §7.2: the port of a non-default authority is part of Host.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.service.port()) + "\r\n";
  // The recorded head stops before its closing blank line, so the test adds it back to compare the
  // full text. A GET without a body still announces Content-Length: 0 but has no Content-Type; the
  // POST below has both, with the length counted from the JSON text.
  EXPECT_EQ(seen[0].head + "\r\n\r\n",
            "GET /gmail/v1/users/me/threads?maxResults=2 HTTP/1.1\r\n" + host +
                "Authorization: Bearer tok-1\r\nContent-Length: 0\r\nAccept: application/json\r\n"
                "Connection: close\r\n\r\n");
  const std::string json = R"({"topicName":"projects/p/topics/t"})";
  EXPECT_EQ(
      seen[1].head + "\r\n\r\n",
      "POST /gmail/v1/users/me/watch HTTP/1.1\r\n" + host +
          "Authorization: Bearer tok-2\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(json.size()) +
          "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen[1].body, json);
}

TEST(GmailTlsTransport, ReadsEachFramingOfTheAnswer) {
  const std::string big(wire::kResponseCeiling - 40, 'x');
  // `want` holds either the response or the error expected for the scripted bytes, and the loop
  // below checks whichever side is set.
  struct Case {
    const char* name;
    ScriptedReply reply;
    Result<HttpResponse, TransportError> want;
  } cases[] = {
      {"content length", ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
       HttpResponse{"hello", std::nullopt, 200}},
      {"extra bytes after the announced length",
       ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789EXTRA"),
       HttpResponse{"0123456789", std::nullopt, 200}},
      {"stream closes short of the announced length",
       ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345"),
       HttpResponse{"012345", std::nullopt, 200}},
      {"chunked with extensions, kept open after the last chunk",
       [] {
         // Several rules in one answer: "Chunked" is found in any letter case and after another
         // coding, the chunk extension ";x=1" is skipped, "A" is a size of 10, and the first
         // Retry-After wins with its spaces trimmed, giving "7".
         auto r = ScriptedReply::raw(
             "HTTP/1.1 503 Busy\r\nTransfer-Encoding: gzip, Chunked\r\nretry-after:  7 \r\n"
             "Retry-After: 9\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n");
         // With the connection left open, the zero-size chunk is the sole sign that the answer is
         // over; a client waiting for the end of the stream would sit here until the budget ran
         // out.
         r.keep_open = true;
         return r;
       }(),
       HttpResponse{"hello0123456789", "7", 503}},
      {"chunk size not hexadecimal: what came before is kept",
       ScriptedReply::raw(
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nxx"),
       HttpResponse{"abc", std::nullopt, 200}},
      {"no reason phrase", ScriptedReply::raw("HTTP/1.1 204\r\n\r\n"),
       HttpResponse{"", std::nullopt, 204}},
      // RFC 9112 §6.3: these end with their head; a server keeping the connection open
      // after them must not be waited for until the budget strikes.
      {"204 without a length, kept open",
       [] {
         auto r = ScriptedReply::raw("HTTP/1.1 204 No Content\r\n\r\n");
         r.keep_open = true;
         return r;
       }(),
       HttpResponse{"", std::nullopt, 204}},
      {"304 announcing the length of what it did not send, kept open",
       [] {
         auto r = ScriptedReply::raw("HTTP/1.1 304 Not Modified\r\nContent-Length: 120\r\n\r\n");
         r.keep_open = true;
         return r;
       }(),
       HttpResponse{"", std::nullopt, 304}},
      {"end of stream without the closing alert",
       [] {
         auto r = ScriptedReply::raw("HTTP/1.1 200 OK\r\n\r\nbody to the end");
         // Without a length or chunks the body runs to the end of the stream. Ending without the
         // TLS closing alert still yields the bytes received, not an error.
         r.close_notify = false;
         return r;
       }(),
       HttpResponse{"body to the end", std::nullopt, 200}},
      {"no separator", ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"),
       fail(TransportError::indeterminate("malformed HTTP response (no header/body separator)"))},
      {"status line without a code", ScriptedReply::raw("HTTP/1.1\r\n\r\n"),
       fail(TransportError::indeterminate("malformed HTTP status line: HTTP/1.1"))},
      {"non-numeric code", ScriptedReply::raw("HTTP/1.1 abc\r\n\r\n"),
       fail(TransportError::indeterminate("malformed HTTP status line: HTTP/1.1 abc"))},
      {"head not UTF-8", ScriptedReply::raw("HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n"),
       fail(TransportError::indeterminate("non-UTF8 response headers"))},
      {"announced length above the ceiling",
       [] {
         // The announced 33554433 is one more than 32 MiB (33554432), so the header alone is
         // enough for the refusal.
         auto r = ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\nab");
         r.keep_open = true;  // refused before any body is awaited
         return r;
       }(),
       fail(TransportError::indeterminate("Gmail response exceeds 33554432 byte ceiling"))},
      {"answer of exactly the ceiling", ScriptedReply::raw([&] {
         std::string head = "HTTP/1.1 200 OK\r\n\r\n";
         // The ceiling counts the head as well as the body. This head is 19 bytes, so a body of
         // the ceiling less 19 lands exactly on the limit and is accepted; the next case adds one
         // byte and is refused.
         return head + std::string(wire::kResponseCeiling - head.size(), 'y');
       }()),
       HttpResponse{std::string(wire::kResponseCeiling - 19, 'y'), std::nullopt, 200}},
      {"one byte over the ceiling", ScriptedReply::raw([&] {
         std::string head = "HTTP/1.1 200 OK\r\n\r\n";
         return head + std::string(wire::kResponseCeiling - head.size() + 1, 'y');
       }()),
       fail(TransportError::indeterminate("Gmail response exceeds 33554432 byte ceiling"))},
      {"connection closed after the request", ScriptedReply::close(true),
       fail(TransportError::indeterminate("malformed HTTP response (no header/body separator)"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    // The reply refers to the current case, which outlives the peer declared inside the loop body.
    peer.reply = [&](const auto&) { return c.reply; };
    TlsHttpTransport t;
    t.with_trust(peer.trust());
    auto got = send(t, bearer_get(peer.url()));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->status, c.want->status);
      EXPECT_EQ(got->retry_after, c.want->retry_after);
      EXPECT_EQ(got->body.size(), c.want->body.size());
      // Compared as a boolean, after the sizes, so that a mismatch does not print bodies of up to
      // 32 MiB.
      EXPECT_TRUE(got->body == c.want->body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

TEST(GmailTlsTransport, ARawMessageAnswerMayExceedTheJsonCeiling) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::size_t over_json = wire::kResponseCeiling + 1024;
  // `total` is the size of the whole answer, head included, since that is what the ceiling is held
  // against; the reply fills up what the head leaves. An empty `error` means the answer must be
  // accepted.
  struct Case {
    const char* name;
    AnswerSize size;
    std::size_t total;
    std::optional<std::string> error;
  } cases[] = {
      {"JSON answer over its ceiling", AnswerSize::Json, over_json,
       "Gmail response exceeds 33554432 byte ceiling"},
      {"raw answer of the same size", AnswerSize::RawMessage, over_json, std::nullopt},
      {"raw answer over the raw ceiling", AnswerSize::RawMessage, kRawResponseCeiling + 1,
       gmail_wire::ceiling_text(kRawResponseCeiling)},
  };
  // The largest message Gmail accepts, in base64url, fits the raw ceiling with room to spare.
  static_assert(kRawResponseCeiling > (kLargestGmailMessage + 2) / 3 * 4 + 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.reply = [&](const auto&) {
      return ScriptedReply::raw(head + std::string(c.total - head.size(), 'z'));
    };
    TlsHttpTransport t;
    t.with_trust(peer.trust());
    auto request = bearer_get(peer.url());
    // The ceiling follows from this field: the same number of bytes is refused as Json and
    // accepted as RawMessage. No sink is set here, so the accepted body comes back whole in the
    // response.
    request.answer_size = c.size;
    auto got = send(t, request);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), TransportError::indeterminate(*c.error));
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body.size(), c.total - head.size());
    }
  }
}

TEST(GmailTlsTransport, ARawReadStreamsAMessageLargerThanTheJsonCeiling) {
  // A message past the JSON ceiling, in base64url over a chunked answer: the bytes arrive
  // decoded and the response holds none of the answer's text.
  std::string message(wire::kResponseCeiling + 4099, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The first term alone repeats every 256 bytes; the second shifts the pattern by one every
    // 7919 bytes, so a block that was lost, doubled or moved is likely to show in the comparison.
    message[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  }
  std::string answer;
  {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text = R"({"id":"m1","raw":")";
    std::size_t i = 0;
    for (; i + 3 <= message.size(); i += 3) {
      // Three bytes make one 24-bit number, read out as four 6-bit signs from the top: "hi!" is
      // 0x686921, giving 26, 6, 36, 33, or "aGkh". The casts to unsigned char keep bytes from 0x80
      // up from being sign-extended over their neighbours.
      const auto v = (static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(message[i + 1])) << 8) |
                     static_cast<unsigned char>(message[i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(v >> shift) & 63]);
    }
    // The loop writes whole groups and no shorter last one, so any other length would silently
    // drop the message's tail. 33554432 + 4099 is 33558531, three times 11186177.
    ASSERT_EQ(i, message.size()) << "the fixture's length is a multiple of three";
    text += R"(","sizeEstimate":1})";
    answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is no multiple of four, so base64url groups get cut between chunks. The first
    // chunk ends 999,985 signs into the field, one sign into a group, and the decoder has to carry
    // that sign over.
    for (std::size_t at = 0; at < text.size(); at += 1'000'003) {
      const auto piece = std::string_view(text).substr(at, 1'000'003);
      // Chunk sizes are written in hexadecimal: a full chunk of 1,000,003 bytes is announced as
      // f4243, and the last one by what is left.
      answer += fmt::format("{:x}\r\n", piece.size());
      answer.append(piece);
      answer += "\r\n";
    }
    answer += "0\r\n\r\n";
  }
  ASSERT_GT(answer.size(), wire::kResponseCeiling);
  Peer peer;
  peer.reply = [&](const auto&) { return ScriptedReply::raw(answer); };
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  // The test keeps its own share of the reader, because the request holding the other one is
  // handed to the transport and the decoded bytes are fetched after the exchange. The ceiling
  // given here limits decoded bytes; the transport's limits the longer encoded answer.
  auto reader =
      std::make_shared<RawFieldReader>(std::vector<std::string>{"raw"}, kLargestGmailMessage);
  auto request = HttpRequest::get_raw(peer.url("/gmail/v1/users/me/messages/m1?format=raw"));
  request.bearer = "tok-1";
  request.body_sink = reader;
  auto got = send(t, request);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  // With a sink set, the body of a 2xx answer goes there and the response keeps its status but no
  // text.
  EXPECT_EQ(got->body, "");
  answer.clear();
  auto read = reader->finish();
  ASSERT_EQ(read.outcome, RawFieldReader::Outcome::Decoded);
  EXPECT_TRUE(read.bytes == message) << "the decoded bytes differ from the message";
}

TEST(GmailTlsTransport, ATcpCloseWithoutAnyAnswerMayHaveBeenCarriedOut) {
  Peer peer;
  // Unlike `close(true)` in the framing cases, which reads as an empty answer with no separator,
  // this close surfaces as a read error. Both are Indeterminate: the request had been sent, so the
  // server may have acted on it.
  peer.reply = [](const auto&) { return ScriptedReply::close(false); };
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  auto got = send(t, bearer_get(peer.url()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Indeterminate);
  EXPECT_TRUE(got.error().text.starts_with("read response: ")) << got.error().text;
}

TEST(GmailTlsTransport, RefusesBeforeConnectingWithoutABearerOrAValidUrl) {
  Peer peer;
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  auto no_bearer = send(t, HttpRequest::get(peer.url()));
  ASSERT_FALSE(no_bearer);
  EXPECT_EQ(no_bearer.error(),
            TransportError::auth("TlsHttpTransport: no bearer token attached (fail-closed)"));
  auto empty = HttpRequest::get(peer.url());
  empty.bearer = "";
  EXPECT_EQ(send(t, empty).error(),
            TransportError::auth("TlsHttpTransport: empty bearer token (fail-closed)"));
  EXPECT_EQ(send(t, bearer_get("http://127.0.0.1/x")).error(),
            TransportError::network(
                "URL parse failed: HTTP error: expected https:// URL, got: http://127.0.0.1/x"));
  // None of the refusals may open a connection: a request without a usable token or with a plain
  // http URL has to stop before anything goes out.
  EXPECT_EQ(peer.service.connections(), 0u);
}

TEST(GmailTlsTransport, AnUntrustedServerFailsInTheHandshakeAsNotDelivered) {
  Peer peer;
  TlsHttpTransport t;  // public roots only: the test CA is unknown
  auto got = send(t, bearer_get(peer.url()));
  ASSERT_FALSE(got);
  // The handshake comes before the request is written, so the failure is Network, meaning not
  // delivered, where a failure after sending would be Indeterminate. The server's empty request
  // list confirms it.
  EXPECT_EQ(got.error().kind, Kind::Network);
  EXPECT_TRUE(got.error().text.starts_with("TLS handshake with 127.0.0.1: ")) << got.error().text;
  EXPECT_TRUE(peer.service.requests().empty());
}

// Runs the context until nothing is ready any more (a few rounds of the reactor).
void settle_io(asio::io_context& ctx) {
  for (int i = 0; i < 20; ++i) {
    // A context that ran out of work stays stopped, and further runs would return at once without
    // `restart`. Twenty rounds of at most 5 ms bound the wait at about 100 ms.
    ctx.restart();
    ctx.run_for(5ms);
  }
}

TEST(GmailTlsTransport, TheBudgetTellsAStalledHandshakeFromAStalledAnswer) {
  {
    Peer peer;
    peer.service.stall_handshakes(true);
    // The budget is measured on this clock, so the 30 s pass in the one `advance` below and not
    // while the real sockets are being worked.
    core::ManualClock clock;
    TlsHttpTransport t(clock);
    t.with_trust(peer.trust());
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(bearer_get(peer.url())));
    while (!peer.service.wait_for_stalled_hellos(1, 5ms)) settle_io(ctx);
    // The server has the client's hello by now; these extra rounds let the client reach its wait
    // for the reply. The phase it is in when the clock jumps is the one named in the error.
    settle_io(ctx);
    clock.advance(30s);
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    ASSERT_FALSE(**out);
    EXPECT_EQ((**out).error(),
              TransportError::network("TLS handshake exceeded the request budget after 30000ms"));
  }
  {
    Peer peer;
    // Here the handshake succeeds and the request arrives, but no answer follows. The same 30 s
    // then end in Indeterminate, not Network, because the server already holds the request.
    peer.reply = [](const auto&) { return ScriptedReply::stall(); };
    core::ManualClock clock;
    TlsHttpTransport t(clock);
    t.with_trust(peer.trust());
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(bearer_get(peer.url())));
    while (!peer.service.wait_for_requests(1, 5ms)) settle_io(ctx);
    // Lets the client pass from writing to reading before the clock jumps, so that the error names
    // the read.
    settle_io(ctx);
    clock.advance(30s);
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    ASSERT_FALSE(**out);
    EXPECT_EQ((**out).error(), TransportError::indeterminate(
                                   "read response exceeded the request budget after 30000ms"));
  }
}

TEST(GmailTlsTransport, RequestStartsAreSpacedFiftyMillisecondsApart) {
  core::ManualClock clock;
  TlsHttpTransport t(clock);
  asio::io_context ctx;
  // An http:// URL fails right after the spacing step, which is all this test needs.
  auto first = core::spawn(ctx.get_executor(), t.send(bearer_get("http://a/")));
  // No request came before this one, so it starts at 0 ms without a wait and sets the start the
  // next two are measured from.
  ASSERT_TRUE(testing::settle(ctx, first));
  clock.advance(10ms);
  auto second = core::spawn(ctx.get_executor(), t.send(bearer_get("http://a/")));
  auto third = core::spawn(ctx.get_executor(), t.send(bearer_get("http://a/")));
  EXPECT_FALSE(testing::settle(ctx, second));
  EXPECT_FALSE(testing::settle(ctx, third));
  // The two were asked for at 10 ms and must wait until 50 ms. This brings the clock to 49 ms,
  // still too early, and the next step of 1 ms reaches it.
  clock.advance(39ms);
  EXPECT_FALSE(testing::settle(ctx, second));
  clock.advance(1ms);
  // Both computed their wait from the same start and go together.
  EXPECT_TRUE(testing::settle(ctx, second));
  EXPECT_TRUE(testing::settle(ctx, third));
  // The clock now stands at 130 ms, 80 ms after the last start, so the gap has already passed and
  // the next request goes at once.
  clock.advance(80ms);
  auto late = core::spawn(ctx.get_executor(), t.send(bearer_get("http://a/")));
  EXPECT_TRUE(testing::settle(ctx, late));
  // A refused bearer neither waits nor records a start.
  auto refused = core::spawn(ctx.get_executor(), t.send(HttpRequest::get("http://a/")));
  // `late` has started at this very instant, so a request held to the spacing would still be
  // pending here.
  EXPECT_TRUE(testing::settle(ctx, refused));
}

TEST(GmailWire, ContentLengthPassesOverUnreadableLines) {
  // The line with "x" cannot be read and is skipped, the name matches in any letter case, "+12"
  // counts as 12, and the first readable line wins over the later 3.
  EXPECT_EQ(gmail_wire::content_length_from_headers(
                "HTTP/1.1 200 OK\r\nContent-Length: x\r\ncontent-LENGTH: +12\r\nContent-Length: 3"),
            12u);
  EXPECT_EQ(gmail_wire::content_length_from_headers("HTTP/1.1 200 OK\r\nX: 1"), std::nullopt);
  // This is 2^64, one more than a 64-bit size can hold; it counts as unreadable and does not wrap
  // round to 0.
  EXPECT_EQ(gmail_wire::content_length_from_headers(
                "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616"),
            std::nullopt);
}

TEST(GmailWire, EverySplitOfAChunkedAnswerParsesTheSame) {
  const std::string whole =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5;x=1\r\nhello\r\na\r\n0123456789\r\n0\r\n\r\n";
  const std::string body = whole.substr(whole.find("\r\n\r\n") + 4);
  // Completion is only reported once the zero-size line has arrived.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const bool complete = wire::chunked_body_complete(std::string_view(body).substr(0, cut));
    // The body is 34 bytes and its zero-size line ends at byte 32, so completion is reported from
    // there on, without waiting for the closing blank line.
    EXPECT_EQ(complete, cut >= body.size() - 2) << cut;
    // A truncated stream decodes to a prefix of the whole.
    const std::string part = wire::decode_chunked(std::string_view(body).substr(0, cut));
    // The check asks for a prefix and no particular length, so a cut inside a chunk may give any
    // part of its data or none, but no size line or line break among it.
    EXPECT_TRUE(std::string("hello0123456789").starts_with(part)) << cut;
    // Decoding as the pieces arrive gives the whole, and ends at the zero-size line.
    wire::ChunkedDecoder pieces;
    std::string streamed;
    auto keep = [&](std::string_view data) { streamed.append(data); };
    pieces.feed(std::string_view(body).substr(0, cut), keep);
    EXPECT_EQ(pieces.done(), cut >= body.size() - 2) << cut;
    // At the last cuts the decoder is already done when this call comes, so the trailing line
    // break must add nothing to the output.
    pieces.feed(std::string_view(body).substr(cut), keep);
    EXPECT_EQ(streamed, "hello0123456789") << cut;
    EXPECT_TRUE(pieces.done()) << cut;
  }
  // The buffered path, given head and body in one string, has to agree with the piecewise decoder.
  auto r = parse_response(whole);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello0123456789");
}

}  // namespace
}  // namespace orlin::rest::gmail
