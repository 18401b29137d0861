/*
 * Checks how a redirect request is judged, first as a plain function call and then over real TCP
 * connections, and checks the PKCE encodings. In the socket tests the listener's coroutines run on
 * an io_context that only the test thread drives, while the clients block on std::async threads.
 * The order is therefore bind, keep the URI, spawn the wait, start a client, pump the context
 * until the client's future is ready, and finally collect the wait's result. Calling get() on a
 * client before pumping would leave it waiting for an answer nobody is producing.
 */
#include "auth/loopback.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "auth/codec.h"
#include "auth/keychain.h"
#include "testing/async.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;

// Content-Length counts UTF-8 bytes, not characters: the dash takes 3 bytes, so the body is 16 +
// 24 + 3 + 24 + 19 = 86. A change to the page's wording has to change this number too.
const std::string kSuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 86\r\nConnection: close\r\n\r\n"
    "<html><body><h2>Authentication complete \u2014 you can close this tab.</h2></body></html>";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A row sets code, error or neither. Neither means a 404 and no outcome, so the wait would go on.
// The partial first line succeeds here because the function judges whatever text it is given;
// holding back a cut-off line is the work of the connection code that calls it.
TEST(RedirectRequest, OnlyTheExpectedStateWithACodeSucceeds) {
  struct Case {
    const char* name;
    std::string request;
    // Compared as a prefix, so the 400 rows can give just the status line while the 404 and
    // success rows give the complete response.
    std::string response_start;
    std::optional<std::string> code;   // success with this code
    // With no error_description the text still ends in the dash and a space, as in the
    // access_denied row.
    std::optional<std::string> error;  // or this error text
  } cases[] = {
      {"code and state", "GET /?code=C%2F1&state=S HTTP/1.1\r\nHost: x\r\n\r\n", kSuccess, "C/1",
       std::nullopt},
      {"another method", "POST /?state=S&code=C HTTP/1.0\r\n\r\n", kNotFound, std::nullopt,
       std::nullopt},
      {"another path", "GET /favicon.ico?state=S&code=C HTTP/1.1\r\n\r\n", kNotFound,
       std::nullopt, std::nullopt},
      {"empty code", "GET /?code=&state=S HTTP/1.1\r\n\r\n", kNotFound, std::nullopt,
       std::nullopt},
      {"error by another method", "POST /?error=access_denied&state=S HTTP/1.1\r\n\r\n",
       kNotFound, std::nullopt, std::nullopt},
      {"partial first line", "GET /?code=C&state=S", kSuccess, "C", std::nullopt},
      {"wrong state", "GET /?code=C&state=T HTTP/1.1\r\n\r\n", kNotFound, std::nullopt,
       std::nullopt},
      {"no state", "GET /?code=C HTTP/1.1\r\n\r\n", kNotFound, std::nullopt, std::nullopt},
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", kNotFound, std::nullopt, std::nullopt},
      {"nothing sent", "", kNotFound, std::nullopt, std::nullopt},
      {"not UTF-8", "GET /?code=\xff HTTP/1.1\r\n\r\n", kNotFound, std::nullopt, std::nullopt},
      {"error with the state", "GET /?error=access_denied&state=S HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", std::nullopt, "OAuth error response: access_denied \u2014 "},
      // Anyone can send the browser to the listener: an error that is not bound to this
      // sign-in's state does not end it.
      {"error without a state", "GET /?error=access_denied HTTP/1.1\r\n\r\n", kNotFound,
       std::nullopt, std::nullopt},
      {"error with another state", "GET /?error=access_denied&state=T HTTP/1.1\r\n\r\n",
       kNotFound, std::nullopt, std::nullopt},
      {"error wins over code",
       "GET /?code=C&state=S&error=x&error_description=why%20not HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", std::nullopt, "OAuth error response: x \u2014 why not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = judge_redirect_request(c.request, "S");
    EXPECT_TRUE(v.response.starts_with(c.response_start)) << v.response;
    if (c.code) {
      ASSERT_TRUE(v.outcome && *v.outcome);
      // The outcome holds the percent-decoded code: C%2F1 in the request comes back as C/1.
      EXPECT_EQ(**v.outcome, (Redirect{*c.code, "S"}));
    } else if (c.error) {
      ASSERT_TRUE(v.outcome && !*v.outcome);
      EXPECT_EQ(v.outcome->error().text(), *c.error);
    } else {
      EXPECT_FALSE(v.outcome);
    }
  }
}

// What curl (a real HTTP client) got for a URL: the HTTP status and the body.
std::future<ToolRun> curl(std::string url) {
  // The URL is captured by value because the thread outlives this call. The -w format puts a
  // newline and the status after the body, so an empty 404 reads as "\n404"; --max-time keeps a
  // listener that never answers from hanging the test.
  return std::async(std::launch::async, [url] {
    return run_tool({"/usr/bin/curl", "-s", "-w", "\n%{http_code}", "--max-time", "20", url},
                    std::nullopt);
  });
}

// Runs the listener on the calling thread while a client works on another. An io_context that runs
// out of work stays stopped until restart(), so it is restarted on each pass, and the 5 ms bound
// returns control often enough to notice that the future is ready.
template <class T>
void pump_until_ready(asio::io_context& ctx, std::future<T>& f) {
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
}

TEST(LoopbackRedirect, ServesABrowserUntilTheRealRedirectComes) {
  asio::io_context ctx;
  auto bound = testing::run_now(ctx, bind_loopback());
  // The innermost level is the Result of bind_loopback itself; the outer ones come from the helper
  // that ran it. They are checked from the outside in, since each dereference needs the one before
  // it.
  ASSERT_TRUE(bound && *bound && **bound);
  LoopbackListener listener = std::move(***bound);
  // Copied before the listener is moved into await_redirect, as the clients below still need the
  // address.
  const std::string uri = listener.redirect_uri;
  ASSERT_TRUE(uri.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(uri.find('/', 8), std::string::npos);  // no path
  const std::string state = random_state();
  auto wait = core::spawn(ctx.get_executor(), await_redirect(std::move(listener), state));

  // A silent local client holds a connection open; it blocks nobody.
  asio::ip::tcp::socket silent(ctx);
  silent.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<std::uint16_t>(std::stoi(uri.substr(17)))));
  auto favicon = curl(uri + "/favicon.ico");
  pump_until_ready(ctx, favicon);
  EXPECT_EQ(favicon.get().out, "\n404");
  auto forged = curl(uri + "/?code=EVIL&state=guess");
  pump_until_ready(ctx, forged);
  EXPECT_EQ(forged.get().out, "\n404");
  // Neither the stray request nor the forged code may have finished the wait.
  EXPECT_FALSE(wait.try_join());

  auto real = curl(uri + "/?code=4%2F0Ab&state=" + state);
  pump_until_ready(ctx, real);
  EXPECT_EQ(real.get().out,
            "<html><body><h2>Authentication complete \u2014 you can close this "
            "tab.</h2></body></html>\n200");
  auto got = testing::drive(ctx, wait);
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(***got, (Redirect{"4/0Ab", state}));
  // The listener is gone.
  auto after = curl(uri + "/");
  // No pumping is needed: the port is closed, so the connection is refused without any help from
  // ctx. curl reports 000 when it got no HTTP response.
  EXPECT_EQ(after.get().out, "\n000");
}

TEST(LoopbackRedirect, AnErrorRedirectEndsTheSignIn) {
  asio::io_context ctx;
  auto bound = testing::run_now(ctx, bind_loopback());
  LoopbackListener listener = std::move(***bound);
  const std::string uri = listener.redirect_uri;
  auto wait = core::spawn(ctx.get_executor(), await_redirect(std::move(listener), "S"));
  // A forged error without the state is turned away and the sign-in goes on waiting.
  auto forged = curl(uri + "/?error=access_denied");
  pump_until_ready(ctx, forged);
  // Only the end of the output is compared, since the status follows the body, and the 400 answer
  // below has a page in front of it.
  EXPECT_TRUE(forged.get().out.ends_with("\n404"));
  EXPECT_FALSE(wait.try_join());
  auto denied =
      curl(uri + "/?error=access_denied&error_description=The%20user%20said%20no&state=S");
  pump_until_ready(ctx, denied);
  EXPECT_TRUE(denied.get().out.ends_with("\n400"));
  auto got = testing::drive(ctx, wait);
  // The negated last level expects the wait to finish normally and to deliver an error, as opposed
  // to the task itself failing.
  ASSERT_TRUE(got && *got && !**got);
  EXPECT_EQ((**got).error().text(), "OAuth error response: access_denied \u2014 The user said no");
}

// Sends `pieces` to the listener as separate TCP writes, `gap` apart, then reads the answer
// until the listener closes the connection.
std::future<std::string> send_in_pieces(std::uint16_t port, std::vector<std::string> pieces,
                                        std::chrono::milliseconds gap) {
  return std::async(std::launch::async, [port, pieces = std::move(pieces), gap] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turns off Nagle's algorithm, which could otherwise hold back a small piece and join it to
    // the next one.
    s.set_option(asio::ip::tcp::no_delay(true));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      asio::write(s, asio::buffer(pieces[i]));
    }
    std::string answer;
    boost::system::error_code ec;
    // The read goes on until the listener closes the connection, which asio reports as an eof
    // error. Passing ec keeps that expected end from throwing, and the bytes already read stay in
    // answer.
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return answer;
  });
}

TEST(LoopbackRedirect, ARequestSentInPiecesIsJudgedWhole) {
  const std::string request =
      "GET /?code=4%2F0Ab&state=S HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n\r\n";
  struct Case {
    const char* name;
    // Offsets into the request. A cut at 14 ends the first piece with "GET /?code=4%2" and starts
    // the next with "F0Ab", splitting an escape; 35 falls just before the line's CRLF, and 54 just
    // before "User-Agent". The last case makes 13 pieces with 12 gaps of 50 ms, about 0.6 s, well
    // inside the 10 s a connection has for its head.
    std::vector<std::size_t> cuts;  // where the request is split between writes
  };
  const Case cases[] = {
      {"inside the method", {2}},
      {"inside the code", {14}},
      {"before the state's value", {24}},
      {"at the end of the request line", {35}},
      {"between the headers", {54}},
      {"before the final blank line", {request.size() - 2}},
      {"byte by byte through the query", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  // A successful redirect ends the wait and closes the listener, so each case binds a new one on
  // its own context.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto bound = testing::run_now(ctx, bind_loopback());
    ASSERT_TRUE(bound && *bound && **bound);
    LoopbackListener listener = std::move(***bound);
    const auto port = static_cast<std::uint16_t>(std::stoi(listener.redirect_uri.substr(17)));
    auto wait = core::spawn(ctx.get_executor(), await_redirect(std::move(listener), "S"));
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      pieces.push_back(request.substr(from, cut - from));
      from = cut;
    }
    // What follows the last cut, including the blank line that completes the head.
    pieces.push_back(request.substr(from));
    auto answer = send_in_pieces(port, pieces, std::chrono::milliseconds(50));
    pump_until_ready(ctx, answer);
    EXPECT_EQ(answer.get(), kSuccess);
    auto got = testing::drive(ctx, wait);
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, (Redirect{"4/0Ab", "S"}));
  }
}

TEST(Pkce, KnownVectorAndRandomForms) {
  // RFC 7636 Appendix B.
  auto bytes = base64url_decode_lenient("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The 43 characters decode to 32 bytes, and encoding those bytes again must give the same
  // verifier text.
  ASSERT_TRUE(bytes);
  const auto p = PkceChallenge::from_random_bytes(*bytes);
  EXPECT_EQ(p.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(p.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(PkceChallenge::from_random_bytes(*bytes), p);
  const auto g1 = PkceChallenge::generate();
  const auto g2 = PkceChallenge::generate();
  EXPECT_NE(g1, g2);
  // This is the URL-safe alphabet without padding, so '+', '/' and '=' must not appear.
  const auto alphabet_ok = [](const std::string& s) {
    return s.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
  };
  for (const auto& s : {g1.verifier, g1.challenge, random_state()}) {
    EXPECT_TRUE(alphabet_ok(s)) << s;
  }
  // 32 bytes are 256 bits, which need 43 characters of 6 bits each; the 16 bytes of a state are
  // 128 bits and need 22.
  EXPECT_EQ(g1.verifier.size(), 43u);
  EXPECT_EQ(g1.challenge.size(), 43u);
  EXPECT_EQ(random_state().size(), 22u);
  EXPECT_NE(random_state(), random_state());
}

}  // namespace
}  // namespace orlin::auth
