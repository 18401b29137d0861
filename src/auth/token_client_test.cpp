/*
 * Checks the token client at three levels: the response parser on literal strings, the request
 * builders byte by byte, and whole requests against a TLS server on the local machine. For the
 * network tests, Endpoint supplies the certificates, the server and a matching trust, post and
 * drive run one coroutine to its end, and the server's record of requests shows what was sent.
 * Answers are queued before the request that consumes them. The deadline test steps the event loop
 * itself, since it has to move a manual clock while a request is pending.
 */
#include "auth/token_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "testing/async.h"
#include "testing/net_peers.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = testing::FakeHttpsServer::Answer;

// A case with a null error must succeed with the given status and body; otherwise the error text
// must match in full.
TEST(SplitHttpResponse, FramingAndChunks) {
  // Some rows pin down leniency that callers can see. The plain row claims a Content-Length of 99
  // for a much shorter body and still passes, because the parser ignores that header. In the
  // extension row "1A" is 26, the length of the alphabet that follows. In "ok3" the two bytes
  // after the data are not CRLF, so the 3 is read as the next chunk size. The row with a blank
  // before the colon returns its chunk framing as ordinary text.
  struct Case {
    const char* name;
    std::string in;
    std::uint16_t status;
    std::string body;
    const char* error;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n  {\"a\":1}\n", 200, "{\"a\":1}",
       nullptr},
      {"chunked with extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       200, "abcdefghijklmnopqrstuvwxyz", nullptr},
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n", 200, "ok",
       nullptr},
      {"blank before the colon is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n", 200,
       "2\r\nok\r\n0", nullptr},
      {"chunk data without its CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok3\r\nabc\r\n0\r\n", 200,
       "okabc", nullptr},
      {"interim status", "HTTP/1.1 100 Continue\r\n\r\n", 100, "", nullptr},
      {"plus sign", "HTTP/1.1 +204 x\r\n\r\n", 204, "", nullptr},
      {"nothing", "", 0, "", "HTTP error: malformed HTTP response (no header/body sep)"},
      {"no separator", "HTTP/1.1 200 OK\r\n", 0, "",
       "HTTP error: malformed HTTP response (no header/body sep)"},
      {"one word", "HTTP/1.1\r\n\r\n", 0, "", "HTTP error: malformed status line: HTTP/1.1"},
      {"big status", "HTTP/1.1 70000 x\r\n\r\n", 0, "",
       "HTTP error: malformed status line: HTTP/1.1 70000 x"},
      {"non-UTF8 head", "HTTP/1.1 200 \xff\r\n\r\n", 0, "",
       "HTTP error: non-UTF8 response headers"},
      {"non-UTF8 body", "HTTP/1.1 200 OK\r\n\r\n\xff", 0, "", "HTTP error: non-UTF8 response body"},
      {"no final chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", 0, "",
       "HTTP error: malformed chunked body (no size CRLF)"},
      {"bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "",
       "HTTP error: bad chunk size: \"zz\""},
      {"truncated", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", 0, "",
       "HTTP error: chunked body truncated"},
      {"non-UTF8 size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xff\r\n", 0, "",
       "HTTP error: non-UTF8 chunk size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = split_http_response(c.in);
    if (c.error) {
      // ASSERT rather than EXPECT, because the next line reads the error and needs the failure to
      // be there.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
    }
  }
}

TEST(TokenRequestBytes, ExactHeads) {
  // The map sorts its keys, so client_id comes first whatever order is written here. The length
  // adds up as 11 for "client_id=c", 24 for the grant type, 19 for "refresh_token=r%2Ft" and two
  // '&', which makes 56; the slash counts as three bytes once it is escaped.
  EXPECT_EQ(*TlsTokenClient::form_request(
                "https://login.example/tenant/token",
                {{"grant_type", "refresh_token"}, {"refresh_token", "r/t"}, {"client_id", "c"}}),
            "POST /tenant/token HTTP/1.1\r\nHost: login.example\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\n"
            "Content-Length: 56\r\nAccept: application/json\r\nConnection: close\r\n\r\n"
            "client_id=c&grant_type=refresh_token&refresh_token=r%2Ft");
  // A port other than 443 is part of Host.
  EXPECT_EQ(*TlsTokenClient::bearer_request("https://127.0.0.1:8443/me?$select=id", "tok"),
            "GET /me?$select=id HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nAuthorization: Bearer tok\r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");
  // The scheme is refused while the URL is parsed, so no request text is produced.
  EXPECT_EQ(TlsTokenClient::bearer_request("http://x/", "t").error().text(),
            "HTTP error: expected https:// URL, got: http://x/");
}

// A fake token endpoint over TLS with a test CA handed to the client as the account's CA.
struct Endpoint {
  // Members are built in the order they are declared, and this order matters: leaf is signed by
  // pki, and server takes both leaf and pki.intermediate.
  testing::TestPki pki = testing::TestPki::make("Token Endpoint");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    s.ip_addresses = {"127.0.0.1"};
    s.dns_names = {"localhost"};
    return pki.leaf(s);
  }();
  // The client is given the root alone, so the server has to present the intermediate for the
  // chain to be complete.
  testing::FakeHttpsServer server{leaf, {pki.intermediate}};

  AccountTrustPtr trust() const {
    AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return std::make_shared<const AccountTrust>(*AccountTrust::from_wire(w));
  }
  // The port comes from the running server, so expected texts that contain the URL must be built
  // at run time.
  std::string url(const std::string& path = "/token") const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }
};

// Spawns op on ctx and runs the context until the task is done. Two outer layers are removed: no
// result from the run, or none from the task, both become the "did not finish" error. What remains
// is the operation's own Result, so a caller checks success once.
template <class T>
Result<T, AuthError> drive(asio::io_context& ctx, asio::awaitable<Result<T, AuthError>> op) {
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  if (!out || !*out) return fail(AuthError::http("did not finish"));
  return std::move(**out);
}

// Every call has its own io_context and client, so nothing carries over between calls except the
// endpoint and its queue.
Result<RawTokenResponse, AuthError> post(Endpoint& ep,
                                         const std::map<std::string, std::string>& form,
                                         const std::string& path = "/token") {
  asio::io_context ctx;
  auto client =
      std::make_shared<TlsTokenClient>(TlsTokenClient::with_deadline(60s).with_trust(ep.trust()));
  // The lambda captures nothing and takes what it needs by value. Parameters are copied into the
  // coroutine frame, whereas captures would live in the lambda object, which is gone before the
  // coroutine has finished.
  return drive<RawTokenResponse>(
      ctx,
      [](std::shared_ptr<TlsTokenClient> c, std::string url, std::map<std::string, std::string> f)
          -> asio::awaitable<Result<RawTokenResponse, AuthError>> {
        // The frame's shared_ptr keeps the client alive during the wait; post_form is a member
        // coroutine and reads the client's fields after it resumes.
        co_return co_await c->post_form(url, f);
      }(client, ep.url(path), form));
}

// The answer carries an unknown member, which must be skipped, and no refresh_token, which must
// come out as nullopt rather than as an empty string.
TEST(TlsTokenClient, PostsTheExactFormAndReadsTheAnswer) {
  Endpoint ep;
  ep.server.queue(
      Answer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
             "{\"access_token\":\"AT\",\"expires_in\":3599,\"scope\":\"a "
             "b\",\"token_type\":\"Bearer\",\"extra\":1}"});
  auto got =
      post(ep, {{"grant_type", "refresh_token"}, {"refresh_token", "R T"}, {"client_id", "cid"}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->access_token, "AT");
  EXPECT_EQ(got->refresh_token, std::nullopt);
  EXPECT_EQ(got->expires_in, 3599u);
  const auto requests = ep.server.requests();
  // Stops the test before requests[0] is read from an empty list.
  ASSERT_EQ(requests.size(), 1u);
  // The space in "R T" is sent as %20 and not as '+'. The length is 13 + 24 + 19 for the three
  // pairs plus two '&', giving 58.
  EXPECT_EQ(requests[0],
            "POST /token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep.server.port()) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 58\r\n"
                "Accept: application/json\r\nConnection: close\r\n\r\n"
                "client_id=cid&grant_type=refresh_token&refresh_token=R%20T");
}

TEST(TlsTokenClient, AnswersAndTheirErrors) {
  Endpoint ep;
  // The head is 20 bytes, so 65516 letters fill the answer to exactly 65536. The cap covers head
  // and body together, which is why the head is subtracted.
  const std::string exactly_cap = [] {
    std::string head = "HTTP/1.1 400 Bad\r\n\r\n";
    return head + std::string(kTokenResponseCap - head.size(), 'x');
  }();
  // The two cap rows differ by one byte: the first is read whole and fails for its status, the
  // second fails while being read. The row without close_notify succeeds because exchange accepts
  // a truncated stream once bytes have arrived. An answer with no bytes at all gets through the
  // read loop and is refused by split_http_response.
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // prefix of the error text; empty: success
  } cases[] = {
      {"chunked success",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\n10\r\n{\"access_token\":\r\n15\r\n\"A\",\"expires_in\":1}\n\r\n0\r\n\r\n"},
       ""},
      {"dropped without close_notify after bytes",
       {"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"A\",\"expires_in\":1}", false, false},
       ""},
      {"OAuth error without description",
       {"HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"invalid_grant\"}"},
       "OAuth error response: invalid_grant \u2014 "},
      {"OAuth error with description",
       {"HTTP/1.1 401 x\r\n\r\n{\"error\":\"invalid_client\",\"error_description\":\"no\"}"},
       "OAuth error response: invalid_client \u2014 no"},
      {"plain-text failure",
       {"HTTP/1.1 503 Unavailable\r\n\r\n  busy \n"},
       "token exchange failed: HTTP 503 from URL: busy"},
      {"redirect is not followed",
       {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n\r\n"},
       "token exchange failed: HTTP 302 from URL: "},
      {"negative expires_in",
       {"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"A\",\"expires_in\":-1}"},
       "HTTP error: failed to parse token response JSON: invalid value: integer `-1`, expected "
       "u64"},
      {"missing expires_in",
       {"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"A\"}"},
       "HTTP error: failed to parse token response JSON: missing field `expires_in`"},
      {"empty body",
       {"HTTP/1.1 200 OK\r\n\r\n"},
       "HTTP error: failed to parse token response JSON: "},
      {"nothing at all", {""}, "HTTP error: malformed HTTP response (no header/body sep)"},
      {"exactly the cap", {exactly_cap}, "token exchange failed: HTTP 400 from URL: xxxx"},
      {"one byte over the cap",
       {exactly_cap + "x"},
       "HTTP error: token endpoint response exceeded 65536 bytes (fail-closed; not buffering "
       "further)"},
  };
  // One server handles all rows. Each row queues one answer and makes one request, so answers and
  // rows stay in step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ep.server.queue(c.answer);
    auto got = post(ep, {{"grant_type", "x"}});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->access_token, "A");
    } else {
      ASSERT_FALSE(got);
      std::string expect = c.error;
      // "URL" in the table stands for the endpoint's address, whose port is not known when the
      // table is written.
      if (auto at = expect.find("URL"); at != std::string::npos) expect.replace(at, 3, ep.url());
      // Only the start is compared: for the empty body the JSON parser's own wording follows, and
      // for the cap row a very long run of letters.
      EXPECT_TRUE(got.error().text().starts_with(expect)) << got.error().text();
    }
  }
}

// Separates the two ways a connection can fail: a rejected certificate must be reported as a TLS
// error, and a port that refuses the connection as an HTTP error with the TCP text. These are the
// two outcomes of the stage test in exchange.
TEST(TlsTokenClient, TrustAndConnectionFailures) {
  Endpoint ep;
  asio::io_context ctx;
  // Without the account's CA the endpoint's certificate is unknown.
  auto public_only = std::make_shared<TlsTokenClient>(TlsTokenClient::with_deadline(60s));
  auto untrusted = drive<RawTokenResponse>(
      ctx,
      [](std::shared_ptr<TlsTokenClient> c,
         std::string url) -> asio::awaitable<Result<RawTokenResponse, AuthError>> {
        co_return co_await c->post_form(url, {});
      }(public_only, ep.url()));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("TLS error: TLS handshake with 127.0.0.1: "))
      << untrusted.error().text();

  // Nothing is expected to listen on this port, so the connect fails before any TLS begins. The
  // client without the account's CA will do here, as no certificate is ever examined.
  const auto dead = testing::free_tcp_port();
  auto refused = drive<RawTokenResponse>(
      ctx,
      [](std::shared_ptr<TlsTokenClient> c,
         std::string url) -> asio::awaitable<Result<RawTokenResponse, AuthError>> {
        co_return co_await c->post_form(url, {});
      }(public_only, "https://127.0.0.1:" + std::to_string(dead) + "/t"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "HTTP error: TCP connect to 127.0.0.1:" + std::to_string(dead) + ": "))
      << refused.error().text();
}

// Covers the three outcomes of a bearer request: JSON that parses, a status outside the 2xx range,
// and a 200 whose body is not JSON.
TEST(TlsTokenClient, BearerGetReadsJson) {
  Endpoint ep;
  // The answers are used in the order they are queued, so the three get calls below must keep this
  // order.
  ep.server.queue(Answer{"HTTP/1.1 200 OK\r\n\r\n{\"emailAddress\":\"me@example.com\"}"});
  ep.server.queue(Answer{"HTTP/1.1 401 Unauthorized\r\n\r\nexpired"});
  ep.server.queue(Answer{"HTTP/1.1 200 OK\r\n\r\nnot json"});
  asio::io_context ctx;
  auto client =
      std::make_shared<TlsTokenClient>(TlsTokenClient::with_deadline(60s).with_trust(ep.trust()));
  // The outer lambda may capture by reference because drive finishes before it returns; the inner
  // one is a coroutine and takes its values as parameters.
  auto get = [&](std::string url) {
    return drive<core::json::Value>(
        ctx,
        [](std::shared_ptr<TlsTokenClient> c,
           std::string u) -> asio::awaitable<Result<core::json::Value, AuthError>> {
          co_return co_await c->get_json_bearer(u, "TOKEN");
        }(client, std::move(url)));
  };
  auto ok = get(ep.url("/me"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(core::json::to_text(*ok), R"({"emailAddress":"me@example.com"})");
  EXPECT_NE(ep.server.requests()[0].find("\r\nAuthorization: Bearer TOKEN\r\n"), std::string::npos);
  // The 401 body is plain text and is quoted in the error as it came. The prefix is "HTTP error",
  // where post_form would say "token exchange failed".
  EXPECT_EQ(get(ep.url("/me")).error().text(),
            "HTTP error: HTTP 401 from " + ep.url("/me") + ": expired");
  // The parser's own message follows the last colon, so only the fixed part is compared.
  EXPECT_TRUE(get(ep.url("/me"))
                  .error()
                  .text()
                  .starts_with("HTTP error: unreadable JSON from " + ep.url("/me") + ": "));
}

// Shows that the deadline also covers the wait for the close: the JSON has already arrived, yet
// the request stays pending until 60 seconds have passed on the client's clock.
TEST(TlsTokenClient, DeadlineOnTheManualClock) {
  Endpoint ep;
  // A complete answer whose connection stays open: only the close ends an answer.
  ep.server.queue(Answer{
      "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n{\"access_token\":\"A\",\"expires_in\":1}",
      true});
  asio::io_context ctx;
  // This clock moves when advance is called, so the test does not spend a real minute. The sockets
  // still run in real time, which is why the loops below use short real waits.
  core::ManualClock clock;
  auto client = std::make_shared<TlsTokenClient>(
      TlsTokenClient::with_deadline(60s, clock).with_trust(ep.trust()));
  // The task is spawned directly, because the drive helper would block until it ends and the clock
  // has to move while it is still waiting.
  auto h = core::spawn(ctx.get_executor(),
                       [](std::shared_ptr<TlsTokenClient> c,
                          std::string url) -> asio::awaitable<Result<RawTokenResponse, AuthError>> {
                         co_return co_await c->post_form(url, {{"a", "b"}});
                       }(client, ep.url()));
  // Let the exchange reach its read, then move time.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // Once the server has logged the request, the deadline is already running, so the later advances
  // count against it. The 30 real seconds bound the loop if the request never arrives.
  while (ep.server.requests().empty() && std::chrono::steady_clock::now() < give_up) {
    // An io_context that has run out of work stays stopped, and run_one_for would then return at
    // once; restart clears that state.
    ctx.restart();
    ctx.run_one_for(5ms);
  }
  ASSERT_EQ(ep.server.requests().size(), 1u);
  // Up to 100 ms more lets the client read the answer and go back to waiting for the close.
  for (int i = 0; i < 20; ++i) {
    ctx.restart();
    ctx.run_one_for(5ms);
  }
  clock.advance(59s);
  testing::settle(ctx);
  // At 59 seconds the request must still be open; one more second reaches the 60 exactly.
  EXPECT_FALSE(h.try_join());
  clock.advance(1s);
  auto out = testing::drive(ctx, h);
  // Three layers: out says whether the run ended, *out whether the task gave a value, and **out is
  // the Result of post_form.
  ASSERT_TRUE(out && *out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((**out).error().text(), "HTTP error: token endpoint request to " + ep.url() +
                                        " timed out after 60s (fail-closed)");
}

}  // namespace
}  // namespace orlin::auth

namespace orlin::auth {
namespace {

// Cuts one good chunked answer at each possible length. A cut must give an Http error or the
// complete text, never a shortened body reported as success.
TEST(SplitHttpResponse, EveryPrefixFailsCleanlyOrYieldsTheWholeBody) {
  const std::string full =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n "
      "world\r\n0\r\n\r\n";
  const auto whole = split_http_response(full);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body, "hello world");
  std::size_t successes = 0;
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = split_http_response(std::string_view(full).substr(0, n));
    if (got) {
      // Only once the zero-size chunk has arrived is the body complete.
      EXPECT_EQ(got->body, "hello world");
      // The answer ends in "0\r\n\r\n", and decode_chunked is satisfied once "0\r\n" is there. The
      // prefixes that succeed are thus two bytes and one byte short of the whole, inside this
      // bound.
      EXPECT_GE(n, full.size() - 4);
      ++successes;
    } else {
      EXPECT_EQ(got.error().kind, AuthErrorKind::Http);
    }
  }
  // Without this count the loop would also pass if all the prefixes failed.
  EXPECT_GT(successes, 0u);
}

}  // namespace
}  // namespace orlin::auth

namespace orlin::auth {
namespace {

// Sends the same request twice through a proxy that asks for a name and password, first with the
// right password and then with a wrong one.
TEST(TlsTokenClient, ThroughTheAccountsProxy) {
  const auto name = testing::local_host_name();
  if (!name) GTEST_SKIP() << "the machine's name does not resolve to 127.0.0.1 alone";
  // TLS and the certificate check run end to end through the tunnel.
  testing::TestPki pki = testing::TestPki::make("Proxied");
  testing::CertSpec spec;
  // The URL uses the machine's name, so the certificate has to be issued for that name rather than
  // for the address.
  spec.dns_names = {*name};
  testing::FakeHttpsServer server(pki.leaf(spec), {pki.intermediate});
  server.queue(Answer{"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"VIA\",\"expires_in\":5}"});
  testing::TinyProxy proxy(testing::TinyProxy::Auth{"orlin", "tunnelPass1"});
  AccountTrustWire w;
  w.custom_ca_pem = pki.root.pem();
  w.proxy = ProxyWire{ProxyKind::HttpConnect, "127.0.0.1", proxy.port(), "orlin",
                      core::Secret("tunnelPass1")};
  auto trust = std::make_shared<const AccountTrust>(*AccountTrust::from_wire(w));
  asio::io_context ctx;
  auto client =
      std::make_shared<TlsTokenClient>(TlsTokenClient::with_deadline(60s).with_trust(trust));
  // Takes the client as an argument, so the two attempts differ in nothing but their trust and its
  // proxy password.
  auto post_via = [&](std::shared_ptr<TlsTokenClient> c) {
    return drive<RawTokenResponse>(
        ctx,
        [](std::shared_ptr<TlsTokenClient> cl,
           std::string url) -> asio::awaitable<Result<RawTokenResponse, AuthError>> {
          co_return co_await cl->post_form(url, {{"k", "v"}});
        }(c, "https://" + *name + ":" + std::to_string(server.port()) + "/token"));
  };
  auto got = post_via(client);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->access_token, "VIA");
  ASSERT_EQ(server.requests().size(), 1u);
  // Host must name the target server even though the TCP connection goes to the proxy.
  EXPECT_NE(server.requests()[0].find("\r\nHost: " + *name + ":"), std::string::npos);
  // A wrong proxy password never yields an untunnelled connection.
  w.proxy->password = core::Secret("wrong");
  // The trust is built again from the changed w; the first client keeps the object made before the
  // change.
  auto refused =
      post_via(std::make_shared<TlsTokenClient>(TlsTokenClient::with_deadline(60s).with_trust(
          std::make_shared<const AccountTrust>(*AccountTrust::from_wire(w)))));
  ASSERT_FALSE(refused);
  // A refusal by the proxy counts as part of the TCP stage, so it appears as an HTTP error that
  // names the target host.
  EXPECT_TRUE(refused.error().text().starts_with("HTTP error: TCP connect to " + *name))
      << refused.error().text();
  EXPECT_NE(refused.error().text().find(": proxy: HTTP proxy refused CONNECT "), std::string::npos);
  // Still one request, the first: the second attempt never reached the server, either through the
  // proxy or around it.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace orlin::auth
