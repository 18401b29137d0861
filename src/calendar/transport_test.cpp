/*
 * Checks the response parser on literal byte strings and the TLS transport against a local HTTPS
 * server with its own certificate authority. A network test creates a Peer, queues answers on its
 * server and runs a request to its end; where the wire form matters, the bytes the server recorded
 * are compared exactly. The timeout tests use a manual clock, so a budget of thirty seconds passes
 * without waiting. Many error texts are compared literally, so rewording a message in the
 * transport breaks these tests.
 */
#include "calendar/transport.h"

#include <gtest/gtest.h>

#include "calendar/test_support.h"
#include "testing/net_peers.h"

namespace orlin::calendar {
namespace {

using testing::FakeHttpsServer;
using Answer = FakeHttpsServer::Answer;
using namespace std::chrono_literals;

// Each row feeds one raw answer to the parser. Rows with an error text must fail with exactly that
// text, and their status and body are not looked at; rows with a null error must match both.
TEST(ParseHttpResponse, FramingTable) {
  struct Case {
    const char* name;
    std::string in;
    std::uint16_t status;
    std::string body;
    const char* error;
  };
  const Case kCases[] = {
      {"content length drops extra", "HTTP/1.1 207 Multi\r\nContent-Length: 2\r\n\r\nabcdef", 207,
       "ab", nullptr},
      {"chunked with extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\n+2\r\nde\r\n0\r\n"
       "Trailer: x\r\n\r\n",
       200, "abcde", nullptr},
      {"to end of stream", "HTTP/1.1 200 OK\r\n\r\nrest of it", 200, "rest of it", nullptr},
      {"invalid utf8 body replaced", "HTTP/1.0 200 OK\r\n\r\na\xffz", 200, "a\xEF\xBF\xBDz",
       nullptr},
      {"cut sequence at the end replaced", "HTTP/1.0 200 OK\r\n\r\nok\xE2\x82", 200,
       "ok\xEF\xBF\xBD", nullptr},
      {"valid multi-byte kept", "HTTP/1.0 200 OK\r\n\r\n\xE2\x82\xAC", 200, "\xE2\x82\xAC",
       nullptr},
      {"plus status", "HTTP/1.1 +404 x\r\n\r\n", 404, "", nullptr},
      {"no separator", "HTTP/1.1 200 OK\r\n", 0, "",
       "malformed HTTP response (no header/body separator)"},
      {"short content length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "",
       "truncated response: 3 of 10 body bytes arrived"},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "",
       "malformed Content-Length: -1"},
      {"chunked without last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", 0, "",
       "truncated chunked response body"},
      {"chunk beyond data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab", 0, "",
       "truncated chunked response body"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n z \r\n", 0, "",
       "malformed chunk size \"z\""},
      {"overflowing chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 0, "",
       "chunk size overflows"},
      {"non-utf8 head", "HTTP/1.1 200 \xff\r\n\r\n", 0, "", "non-UTF8 response headers"},
      {"bad status", "HTTP/1.1 70000 x\r\n\r\n", 0, "",
       "malformed HTTP status line: HTTP/1.1 70000 x"},
  };
  for (const auto& c : kCases) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto r = parse_http_response(c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST(ParseHttpResponse, EtagAndLocationRules) {
  // The spaces around the ETag value are trimmed, while the quotes belong to the value and stay.
  auto r = parse_http_response(
      "HTTP/1.1 301 Moved\r\nETag:  \"abc\" \r\nLocation: /cal/\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r->etag, "\"abc\"");
  EXPECT_EQ(r->location, "/cal/");
  // The answer itself is accepted in both cases below; only the location stays empty, first
  // because of the http scheme, then because 200 is not a redirect.
  EXPECT_FALSE(parse_http_response("HTTP/1.1 301 M\r\nLocation: http://x/\r\n\r\n")->location);
  EXPECT_FALSE(parse_http_response("HTTP/1.1 200 OK\r\nLocation: /x\r\n\r\n")->location);
}

// The order of the members matters: leaf is issued by pki, and server is built from both, and
// members are initialised in the order of their declaration.
struct Peer {
  testing::TestPki pki = testing::TestPki::make("Calendar Peer");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    // The tests address the server by IP, so the certificate has to name that address for the host
    // check to pass.
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s);
  }();
  FakeHttpsServer server{leaf, {pki.intermediate}};

  // Trusts the test root through the account's custom authority. A plain create() knows only the
  // public roots and would fail the handshake with this server.
  std::shared_ptr<TlsHttpTransport> transport() const {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return TlsHttpTransport::create()->with_trust(
        std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w)));
  }
  std::string url(const std::string& path = "/cal/") const {
    // The port is asked from the running server, so nothing here depends on a fixed number.
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }
};

CalResult<CalDavHttpResponse> send(std::shared_ptr<CalDavHttp> t, std::string method,
                                   std::string url, HttpHeaders headers,
                                   std::optional<std::string> body = std::nullopt) {
  // The arguments travel as coroutine parameters, which are moved into the coroutine's frame; the
  // shared pointer there keeps the transport alive until the request has ended.
  return testsupport::run<CalDavHttpResponse>(
      [](std::shared_ptr<CalDavHttp> t, std::string m, std::string u, HttpHeaders h,
         std::optional<std::string> b) -> boost::asio::awaitable<CalResult<CalDavHttpResponse>> {
        co_return co_await t->request(m, u, h, b);
      }(std::move(t), std::move(method), std::move(url), std::move(headers), std::move(body)));
}

const HttpHeaders kAuth{{"Authorization", "Basic YTpi"}};

// Two chunks of 4 and 1 bytes join to "<ok/>". In the request, the caller's lower-case host header
// must vanish, the other headers keep their order, and the length and connection defaults come
// last.
TEST(TlsHttpTransport, ExactRequestHeadAndFramedAnswers) {
  Peer p;
  p.server.queue(
      Answer{"HTTP/1.1 207 Multi-Status\r\nETag: \"t1\"\r\nTransfer-Encoding: chunked"
             "\r\n\r\n4;x=y\r\n<ok/\r\n1\r\n>\r\n0\r\n\r\n"});
  auto r = send(p.transport(), "REPORT", p.url("/cal/?a=b"),
                {{"Depth", "1"}, {"host", "evil"}, {"Authorization", "Basic YTpi"}},
                std::string("<q/>"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 207);
  EXPECT_EQ(r->etag, "\"t1\"");
  EXPECT_EQ(r->body, "<ok/>");
  const auto reqs = p.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0],
            "REPORT /cal/?a=b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.server.port()) +
                "\r\nDepth: 1\r\n"
                "Authorization: Basic YTpi\r\nContent-Length: 4\r\nConnection: close\r\n\r\n<q/>");

  // A GET carries Content-Length 0; caller Connection and Content-Length win.
  p.server.queue(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"});
  // The caller's Connection header is written in the caller's place, ahead of the Content-Length
  // that the transport adds, and no second Connection line follows.
  auto g = send(p.transport(), "GET", p.url("/x"),
                {{"Authorization", "Basic YTpi"}, {"Connection", "keep-alive"}});
  ASSERT_TRUE(g);
  EXPECT_EQ(p.server.requests()[1],
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.server.port()) +
                "\r\nAuthorization: Basic YTpi\r\n"
                "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

// The same abrupt end is harmless or an error depending on the framing. Without a length, whatever
// arrived is the body; with one, the parser can tell that bytes are lacking.
TEST(TlsHttpTransport, EndWithoutCloseNotifyAndTruncation) {
  Peer p;
  p.server.queue(Answer{"HTTP/1.1 200 OK\r\n\r\nall of it", false, false});
  auto r = send(p.transport(), "GET", p.url(), kAuth);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "all of it");

  // The word has 5 bytes where 50 were announced, so the parser refuses the answer although the
  // read itself succeeded.
  p.server.queue(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", false, false});
  auto t = send(p.transport(), "GET", p.url(), kAuth);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "network error: truncated response: 5 of 50 body bytes arrived");
}

TEST(TlsHttpTransport, CeilingIsInclusive) {
  Peer p;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The ceiling covers head and body together. The head has 19 bytes, so a body of 65517 reaches
  // exactly 65536 and passes, and one more byte is refused.
  const std::uint64_t ceiling = 64 * 1024;
  // The null clock keeps the real one.
  auto small = p.transport()->with_limits(ceiling, 30s, nullptr);
  p.server.queue(Answer{head + std::string(ceiling - head.size(), 'x')});
  auto at = send(small, "GET", p.url(), kAuth);
  ASSERT_TRUE(at) << at.error().text();
  EXPECT_EQ(at->body.size(), ceiling - head.size());
  p.server.queue(Answer{head + std::string(ceiling - head.size() + 1, 'x')});
  auto over = send(small, "GET", p.url(), kAuth);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "network error: calendar response exceeds the 65536-byte ceiling");
  EXPECT_EQ(TlsHttpTransport::create()->max_response_bytes(), 33554432u);
}

// The second row has a filled Authorization header behind a blank one and must still be refused,
// because the first one decides. The last row gets past that check and fails on its http scheme.
TEST(TlsHttpTransport, RefusalsBeforeAnyConnection) {
  Peer p;
  struct Case {
    HttpHeaders headers;
    std::string url;
    const char* error;
  };
  const Case kCases[] = {
      {{},
       p.url(),
       "auth failed: TlsHttpTransport: missing or empty Authorization header (fail-closed)"},
      {{{"authorization", " \t"}, {"Authorization", "Basic x"}},
       p.url(),
       "auth failed: TlsHttpTransport: missing or empty Authorization header (fail-closed)"},
      {kAuth, "http://127.0.0.1/", "network error: URL parse failed: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto r = send(p.transport(), "GET", c.url, c.headers);
    ASSERT_FALSE(r);
    // Compared as a prefix, because the URL parser's own text follows in the last row.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // Shows that none of the refusals above got as far as sending a request.
  EXPECT_TRUE(p.server.requests().empty());

  // A transport for public feeds sends without Authorization.
  p.server.queue(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  auto pub = send(p.transport()->for_public_feed(), "GET", p.url(), {{"Accept", "*/*"}});
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(p.server.requests().size(), 1u);
}

TEST(TlsHttpTransport, UntrustedServerAndUsedUpBudget) {
  Peer p;
  // The default transport does not know the test root, so the handshake fails, and the error
  // counts as a network error, not an auth error.
  auto untrusted = send(TlsHttpTransport::create(), "GET", p.url(), kAuth);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("network error: TLS handshake with 127.0.0.1: "))
      << untrusted.error().text();

  core::ManualClock clock;
  // With a zero budget the deadline equals the current time, so the request ends before the
  // connect; the manual clock never has to move.
  auto none = p.transport()->with_limits(1024, 0s, &clock);
  auto r = send(none, "GET", p.url(), kAuth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "network error: calendar request timed out: budget exhausted before TCP connect to "
            "127.0.0.1:" +
                std::to_string(p.server.port()));
}

TEST(TlsHttpTransport, PinsDecideAfterTheHandshake) {
  Peer p;
  // One answer is enough for two sends, because the refused one ends before its request is
  // written.
  p.server.queue(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  // A pin on another key refuses the connection as an authentication failure; the right
  // one (the leaf's) lets it through.
  const testing::TestCert other = p.pki.leaf({});
  // The pins come from the environment and are changed between the two sends, so the test relies
  // on their being read anew for each connection.
  setenv("ORLIN_MAIL_TLS_PINS", ("127.0.0.1=" + other.spki_pin()).c_str(), 1);
  auto refused = send(p.transport(), "GET", p.url(), kAuth);
  setenv("ORLIN_MAIL_TLS_PINS", ("127.0.0.1=" + p.leaf.spki_pin()).c_str(), 1);
  auto allowed = send(p.transport(), "GET", p.url(), kAuth);
  // Cleared before the first assertion: a failing ASSERT leaves the test at once and would
  // otherwise leave the pin set for later tests in this process.
  unsetenv("ORLIN_MAIL_TLS_PINS");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CalError::Kind::Auth);
  EXPECT_TRUE(refused.error().detail.starts_with("tls pin")) << refused.error().text();
  EXPECT_TRUE(allowed) << allowed.error().text();
}

TEST(TlsHttpTransport, APhaseWithoutAnswerTimesOutWithinTheBudget) {
  Peer p;
  p.server.queue(Answer{"", true});  // reads the request, never answers, keeps the connection
  // Declared before the transport, which keeps only a raw pointer to it.
  core::ManualClock clock;
  auto t = p.transport()->with_limits(TlsHttpTransport::kMaxResponseBytes, 30s, &clock);
  boost::asio::io_context ctx;
  // The coroutine runs long after this statement, when the lambda object is gone. It therefore
  // takes its state as parameters, which live in the coroutine's frame, and captures nothing.
  auto task =
      core::spawn(ctx.get_executor(),
                  [](std::shared_ptr<CalDavHttp> t,
                     std::string url) -> boost::asio::awaitable<CalResult<CalDavHttpResponse>> {
                    co_return co_await t->request("GET", url, kAuth, std::nullopt);
                  }(t, p.url()));
  // Run until the peer holds the request (bounded, so a broken test cannot hang).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (p.server.requests().empty() && std::chrono::steady_clock::now() < give_up) {
    // A context that ran out of work stays stopped until it is restarted. Each turn then runs at
    // most one handler or waits 5 ms, after which the server's record is checked again.
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(p.server.requests().size(), 1u);
  // The peer holds every byte, so the write's completion is due: let it run, so the client
  // waits in its read.
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(100));
  // Uses up the whole budget in one step. It has to happen once the client is in its read, since
  // the error names the phase that was waiting. The clock stood still until now, so that phase was
  // granted the full 30 s, hence 30000ms in the expected text.
  clock.advance(30s);
  auto done = testing::drive(ctx, task);
  // The task must have finished and hold a result before the next line looks at the result itself.
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error().text(),
            "network error: calendar request timed out: response read gave no answer within "
            "30000ms");
}

}  // namespace
}  // namespace orlin::calendar
