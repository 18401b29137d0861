// The Graph HTTPS transport: its request head (extra headers, raw bodies, requests without
// authentication), its response ceiling, and failures after the head was written, which
// are reported as possibly carried out.

#include "rest/graph_tls_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "auth/account_trust.h"
#include "testing/async.h"
#include "testing/https_service.h"

namespace orlin::rest::graph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using Kind = TransportError::Kind;

// Compares whole heads byte by byte, so a change in header order, spelling or line ends fails
// here.
TEST(GraphWire, RendersTheHeadInItsFixedOrder) {
  auto upload = HttpRequest::make(HttpMethod::Put, "https://up/x")
                    .with_header("Content-Range", std::string("bytes 0-3/4"))
                    .without_auth();
  // The host and path arguments differ from the request's URL on purpose: only the arguments reach
  // the head. The raw flag with length 4 brings in the octet-stream type, and `without_auth`
  // leaves out both Authorization and Accept.
  EXPECT_EQ(*graph_wire::render_http_headers(upload, "up.example", "/x?y=1", 4, true),
            "PUT /x?y=1 HTTP/1.1\r\nHost: up.example\r\nContent-Type: application/octet-stream\r\n"
            "Content-Range: bytes 0-3/4\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");

  // Three header rules in one request: a type in another letter case still suppresses the JSON
  // default and keeps its spelling, a value holding CR LF drops its whole header, and the
  // remaining header is written normally.
  auto typed = HttpRequest::make(HttpMethod::Post, "https://g/x")
                   .with_header("CONTENT-TYPE", std::string("text/plain"))
                   .with_header("X-Bad", std::string("a\r\nInjected: 1"))
                   .with_header("Prefer", std::string_view("return=minimal"));
  typed.bearer = "tok";
  EXPECT_EQ(*graph_wire::render_http_headers(typed, "g", "/x", 2, false),
            "POST /x HTTP/1.1\r\nHost: g\r\nAuthorization: Bearer tok\r\n"
            "CONTENT-TYPE: text/plain\r\nPrefer: return=minimal\r\nContent-Length: 2\r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");

  auto get = HttpRequest::make(HttpMethod::Get, "https://g/me");
  get.bearer = "tok";
  // A zero length is still written out, but no Content-Type accompanies it.
  EXPECT_EQ(*graph_wire::render_http_headers(get, "g", "/me", 0, false),
            "GET /me HTTP/1.1\r\nHost: g\r\nAuthorization: Bearer tok\r\nContent-Length: 0\r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");
  // An empty token is refused separately from an absent one. The leading "token expired or
  // invalid: " comes from `auth_expired`, not from the renderer.
  get.bearer = "";
  EXPECT_EQ(graph_wire::render_http_headers(get, "g", "/me", 0, false).error().text,
            "token expired or invalid: render_http_headers: empty bearer token (fail-closed)");
}

TEST(GraphWire, TheFirstContentLengthLineDecidesAlone) {
  // The valid 3 on the second line must not rescue the unreadable x on the first.
  EXPECT_EQ(
      graph_wire::parse_content_length("HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 3"),
      std::nullopt);
  // The name matches in any letter case, the blanks around the value are trimmed, and a leading
  // plus sign is accepted, so "  +12 " gives 12.
  EXPECT_EQ(graph_wire::parse_content_length("HTTP/1.1 200 OK\r\ncontent-length:  +12 "), 12u);
  // Retry-After is kept as trimmed text, not turned into a number, and a status as unusual as 599
  // is accepted.
  auto r = parse_response("HTTP/1.1 599 X\r\nRetry-After:  120 \r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 599);
  EXPECT_EQ(r->retry_after, "120");
}

// A local HTTPS server with its own certificate authority. Member order matters: `leaf` is issued
// from `pki`, and the service's handler calls `reply`, so both must be built before `service` and
// outlive it. The handler holds `this`, so a Peer must stay where it was built.
struct Peer {
  testing::TestPki pki = testing::TestPki::make("Graph Transport");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    // The URLs use the bare address, so the certificate has to name it as an IP address.
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s, true);
  }();
  std::function<ScriptedReply(const testing::HttpExchange&)> reply = [](const auto&) {
    return ScriptedReply::json(201, R"({"id":"1"})");
  };
  // Looks `reply` up on each request, which lets a test replace it after the service has been
  // built.
  testing::HttpsService service{leaf,
                                [this](const testing::HttpExchange& ex) { return reply(ex); }};
  // Trust that includes this Peer's own root as a custom CA, since the test certificate chains to
  // no public one.
  auth::AccountTrustPtr trust() const {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w));
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(service.port()) + path;
  }
};

// Gives real socket work up to 20 × 5 ms to move forward while a ManualClock stands still. Without
// restart(), a context that has run out of work stays stopped and later run_for calls return at
// once.
void settle_io(asio::io_context& ctx) {
  for (int i = 0; i < 20; ++i) {
    ctx.restart();
    ctx.run_for(5ms);
  }
}

// An upload without a token must pass the bearer checks and reach the server with its bytes
// unchanged.
TEST(GraphTlsTransport, SendsRawUploadsWithoutAuthentication) {
  Peer peer;
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  auto req = HttpRequest::make(HttpMethod::Put, peer.url("/upload/session?x=1"))
                 .with_header("Content-Range", std::string("bytes 0-4/5"))
                 .without_auth();
  req.raw_body = "hello";
  asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
  auto out = testing::drive(ctx, h);
  // `**out` is the transport's own result; the layers around it come from running the task.
  ASSERT_TRUE(out && *out && **out) << (**out).error().text;
  EXPECT_EQ((**out)->status, 201);
  EXPECT_EQ((**out)->body, R"({"id":"1"})");
  auto seen = peer.service.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query string stays in the request line, and Host carries the port because it is not the
  // HTTPS default.
  EXPECT_EQ(
      seen[0].head,
      "PUT /upload/session?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.service.port()) +
          "\r\n"
          "Content-Type: application/octet-stream\r\nContent-Range: bytes 0-4/5\r\n"
          "Content-Length: 5\r\nConnection: close");
  EXPECT_EQ(seen[0].body, "hello");
}

TEST(GraphTlsTransport, FailuresAfterTheHeadWasWrittenMayHaveBeenCarriedOut) {
  {
    Peer peer;
    // The server takes the request and never answers, so only the read limit can end the exchange.
    peer.reply = [](const auto&) { return ScriptedReply::stall(); };
    core::ManualClock clock;
    TlsHttpTransport t({}, clock);
    t.with_trust(peer.trust());
    auto req = HttpRequest::make(HttpMethod::Post, peer.url("/me/sendMail"));
    req.bearer = "tok";
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
    while (!peer.service.wait_for_requests(1, 5ms)) settle_io(ctx);
    // The server having the request does not mean the client has begun reading. This lets it start
    // the read phase, whose limit must be running before the clock moves.
    settle_io(ctx);
    // Exactly the default `io` limit. Manual time stood at its start through the earlier phases,
    // so the 120 s total is still far off and the message names the read.
    clock.advance(30s);
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((**out).error(), TransportError::indeterminate("read response timed out after 30s"));
  }
  {
    Peer peer;
    // Stops the exchange one step earlier: the connection is up but no request byte has been
    // written, so the same 30 s wait must end as `Network`.
    peer.service.stall_handshakes(true);
    core::ManualClock clock;
    TlsHttpTransport t({}, clock);
    t.with_trust(peer.trust());
    auto req = HttpRequest::make(HttpMethod::Post, peer.url("/me/sendMail"));
    req.bearer = "tok";
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
    while (!peer.service.wait_for_stalled_hellos(1, 5ms)) settle_io(ctx);
    // Once the server has seen the hello the connect phase is over, so the limit that strikes is
    // the handshake's 30 s and not the connect's 15 s.
    settle_io(ctx);
    clock.advance(30s);
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((**out).error(),
              TransportError::network("TLS handshake with 127.0.0.1 timed out after 30s"));
  }
  {
    Peer peer;
    peer.reply = [](const auto&) {
      // Announces 32 MiB plus one byte and sends no body, so the refusal has to come from the head
      // alone.
      return ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n");
    };
    TlsHttpTransport t;
    t.with_trust(peer.trust());
    auto req = HttpRequest::make(HttpMethod::Get, peer.url("/me"));
    req.bearer = "tok";
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((**out).error(),
              TransportError::indeterminate("Graph Content-Length 33554433 exceeds 33554432 bytes "
                                            "(fail-closed; not reading body)"));
  }
}

TEST(GraphTlsTransport, ADeleteAnsweredWithoutABodyIsDoneAtOnce) {
  // A 204 carries no body (RFC 9112 §6.3) and needs no length: a server that keeps the
  // connection open after it must not turn a finished DELETE into a timed-out one.
  Peer peer;
  peer.reply = [](const auto&) {
    auto r = ScriptedReply::raw("HTTP/1.1 204 No Content\r\n\r\n");
    r.keep_open = true;
    return r;
  };
  // Uses the real clock and default limits: a read that waited for the connection to close would
  // fail as `Indeterminate` after 30 s instead of returning the 204.
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  auto req = HttpRequest::make(HttpMethod::Delete, peer.url("/me/messages/m1"));
  req.bearer = "tok";
  asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
  auto out = testing::drive(ctx, h);
  ASSERT_TRUE(out && *out && **out) << (**out).error().text;
  EXPECT_EQ((**out)->status, 204);
  EXPECT_EQ((**out)->body, "");
}

// A raw stream may be read past the JSON ceiling when its request allows it, and no further.
TEST(GraphTlsTransport, ARequestMayRaiseTheCeilingForItsOwnAnswer) {
  // 33,554,532 bytes, which is 100 above the default ceiling.
  const std::string body(33'554'432 + 100, 'b');
  Peer peer;
  peer.reply = [&](const auto&) {
    return ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  };
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  // 0 keeps the default and is refused; 40,000,000 leaves ample room; 33,554,440 raises the
  // ceiling by only 8 bytes, so the body is still 92 too long. The last case shows that the limit
  // moves to the requested value and is not simply switched off.
  struct Case {
    std::uint64_t allowed;
    bool read;
  } cases[] = {{0, false}, {40'000'000, true}, {33'554'440, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    auto req = HttpRequest::make(HttpMethod::Get, peer.url("/me/messages/m/$value"));
    req.bearer = "tok";
    req.max_response_bytes = c.allowed;
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    if (c.read) {
      ASSERT_TRUE(**out) << (**out).error().text;
      EXPECT_EQ((**out)->body.size(), body.size());
      EXPECT_TRUE((**out)->body == body);
    } else {
      ASSERT_FALSE(**out);
      EXPECT_EQ((**out).error().kind, TransportError::Kind::Indeterminate);
      // The prefix shows that the announced length caused the refusal, before the body was read.
      EXPECT_TRUE((**out).error().text.starts_with("Graph Content-Length")) << (**out).error().text;
    }
  }
}

// A request's sink takes a successful answer's body as it arrives, and the read ends at the
// sink's cap instead of at the answer's ceiling; any other answer keeps its body.
TEST(GraphTlsTransport, ASinkTakesTheBodyUpToItsCap) {
  // 1 MiB, sixteen times the smaller cap of 65,536 and equal to the larger one, so the first case
  // also proves that an exact fit is accepted.
  const std::string body(1'048'576, 'b');
  std::uint16_t answer_status = 200;
  Peer peer;
  peer.reply = [&](const auto&) {
    return ScriptedReply::raw("HTTP/1.1 " + std::to_string(answer_status) +
                              " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
  };
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  struct Case {
    const char* name;
    std::uint16_t status;
    std::uint64_t cap;
  } cases[] = {
      {"within the cap", 200, body.size()},
      {"past the cap", 200, 65'536},
      {"an error answer", 503, 65'536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply lambda captures this variable by reference, so it must be set before the request
    // is sent.
    answer_status = c.status;
    auto sink = std::make_shared<CappedBody>(c.cap);
    auto req = HttpRequest::make(HttpMethod::Get, peer.url("/me/messages/m/attachments/a/$value"));
    req.bearer = "tok";
    // 160 MiB is far above the body, so a refusal in this test can come only from the sink's cap.
    req.max_response_bytes = 160ull * 1024 * 1024;
    // The test keeps its own reference, because the request is moved into `send` and the sink is
    // examined afterwards.
    req.body_sink = sink;
    asio::io_context ctx;
    auto h = core::spawn(ctx.get_executor(), t.send(std::move(req)));
    auto out = testing::drive(ctx, h);
    ASSERT_TRUE(out && *out);
    if (c.status != 200) {
      ASSERT_TRUE(**out) << (**out).error().text;
      EXPECT_EQ((**out)->status, c.status);
      // The 503 body is longer than the cap, yet it arrives whole in the answer because the sink
      // is not used for it.
      EXPECT_TRUE((**out)->body == body);
      EXPECT_FALSE(sink->over_cap());
    } else if (c.cap >= body.size()) {
      ASSERT_TRUE(**out) << (**out).error().text;
      // The bytes are in one place only: the sink has them and the answer's own body stays empty.
      EXPECT_EQ((**out)->body, "");
      EXPECT_FALSE(sink->over_cap());
      EXPECT_TRUE(sink->take_bytes() == body);
    } else {
      ASSERT_FALSE(**out);
      EXPECT_EQ((**out).error(), TransportError::indeterminate(
                                     "Graph response body exceeded 65536 bytes (fail-closed)"));
      EXPECT_TRUE(sink->over_cap());
      // Nothing partial survives: the pieces taken before the cap was passed were dropped with the
      // refusal.
      EXPECT_EQ(sink->take_bytes(), "");
    }
  }
}

TEST(GraphTlsTransport, RefusesAMissingBearerBeforeConnecting) {
  Peer peer;
  TlsHttpTransport t;
  t.with_trust(peer.trust());
  asio::io_context ctx;
  auto h =
      core::spawn(ctx.get_executor(), t.send(HttpRequest::make(HttpMethod::Get, peer.url("/me"))));
  auto out = testing::drive(ctx, h);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((**out).error(), TransportError::auth_expired(
                                 "TlsHttpTransport: no bearer token attached (fail-closed)"));
  // The error alone would not show when the check ran; zero connections prove that it came before
  // the connect.
  EXPECT_EQ(peer.service.connections(), 0u);
}

}  // namespace
}  // namespace orlin::rest::graph
