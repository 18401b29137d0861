#include "auth/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/account_trust.h"
#include "core/json.h"
#include "core/runtime.h"
#include "testing/async.h"
#include "testing/net_peers.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// ---- validation ----

ProxyWire wire(ProxyKind kind, std::string host, std::uint16_t port,
               std::optional<std::string> user = std::nullopt,
               std::optional<std::string> pass = std::nullopt) {
  ProxyWire w{kind, std::move(host), port, std::move(user), std::nullopt};
  if (pass) w.password = core::Secret(*pass);
  return w;
}

TEST(ProxyConfigFromWire, RefusesWithTheTextOfTheFirstFailedCheck) {
  const std::string h254(254, 'a');
  const std::string u256(256, 'u');
  const std::string p256(256, 'p');
  struct Case {
    const char* name;
    ProxyWire w;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"empty host", wire(ProxyKind::HttpConnect, "", 8080),
       "proxy host must be 1\u2013253 characters"},
      {"254-byte host", wire(ProxyKind::HttpConnect, h254, 8080),
       "proxy host must be 1\u2013253 characters"},
      {"253-byte host", wire(ProxyKind::HttpConnect, std::string(253, 'a'), 8080), nullptr},
      {"space", wire(ProxyKind::HttpConnect, "a b", 1),
       "proxy host \"a b\" is not a host name or IP address"},
      {"slash", wire(ProxyKind::HttpConnect, "a/b", 1),
       "proxy host \"a/b\" is not a host name or IP address"},
      {"question", wire(ProxyKind::Socks5, "a?", 1),
       "proxy host \"a?\" is not a host name or IP address"},
      {"hash", wire(ProxyKind::Socks5, "#a", 1),
       "proxy host \"#a\" is not a host name or IP address"},
      {"at", wire(ProxyKind::Socks5, "u@h", 1),
       "proxy host \"u@h\" is not a host name or IP address"},
      {"control escaped", wire(ProxyKind::Socks5, "a\x01", 1),
       "proxy host \"a\\u{1}\" is not a host name or IP address"},
      {"no-break space", wire(ProxyKind::Socks5, "a\u00a0b", 1),
       "proxy host \"a\u00a0b\" is not a host name or IP address"},
      {"port 0", wire(ProxyKind::HttpConnect, "proxy", 0), "proxy port must be 1\u201365535"},
      {"user without password", wire(ProxyKind::HttpConnect, "proxy", 1, "u"),
       "proxy username and password must be given together"},
      {"password without user", wire(ProxyKind::HttpConnect, "proxy", 1, std::nullopt, "p"),
       "proxy username and password must be given together"},
      {"256-byte user", wire(ProxyKind::Socks5, "proxy", 1, u256, "p"),
       "proxy username must be 1\u2013255 bytes and password at most 255 bytes"},
      {"empty user", wire(ProxyKind::Socks5, "proxy", 1, "", "p"),
       "proxy username must be 1\u2013255 bytes and password at most 255 bytes"},
      {"256-byte password", wire(ProxyKind::Socks5, "proxy", 1, "u", p256),
       "proxy username must be 1\u2013255 bytes and password at most 255 bytes"},
      {"control in password", wire(ProxyKind::Socks5, "proxy", 1, "u", "p\n"),
       "proxy credentials must not contain control characters"},
      {"empty password", wire(ProxyKind::Socks5, "proxy", 1, "u", ""), nullptr},
      {"space in user", wire(ProxyKind::HttpConnect, "proxy", 1, "a user", "p"), nullptr},
      {"colon in SOCKS5 user", wire(ProxyKind::Socks5, "proxy", 1, "a:b", "p"), nullptr},
      {"colon in HTTP user", wire(ProxyKind::HttpConnect, "proxy", 1, "a:b", "p"),
       "an HTTP proxy username cannot contain ':' (Basic auth)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyConfig::from_wire(c.w);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->host, c.w.host);
      EXPECT_EQ(got->credentials.has_value(), c.w.username.has_value());
    }
  }
}

TEST(ProxyWireReader, ReadsObjectsAndArraysAndNamesWhatItRefuses) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: read
  } cases[] = {
      {"object", R"({"kind":"socks5","host":"p","port":1080,"username":"u","password":"s"})",
       nullptr},
      {"kind as a one-key object", R"({"kind":{"http_connect":null},"host":"p","port":1})",
       nullptr},
      {"array of five", R"(["http_connect","p",3128,null,null])", nullptr},
      {"array of four", R"(["http_connect","p",3128,null])",
       "invalid length 4, expected struct ProxyWire with 5 elements"},
      {"array of six", R"(["http_connect","p",3128,null,null,1])",
       "invalid length 6, expected fewer elements in array"},
      {"extra key", R"({"kind":"socks5","host":"p","port":1,"user":"u"})",
       "unknown field `user`, expected one of `kind`, `host`, `port`, `username`, `password`"},
      {"missing kind", R"({"host":"p","port":1})", "missing field `kind`"},
      {"missing port", R"({"kind":"socks5","host":"p"})", "missing field `port`"},
      {"port beyond 16 bits", R"({"kind":"socks5","host":"p","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"unknown kind", R"({"kind":"socks4","host":"p","port":1})",
       "unknown variant `socks4`, expected `http_connect` or `socks5`"},
      {"not a record", R"("p:1")", "invalid type: string \"p:1\", expected struct ProxyWire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = core::json::parse(c.json);
    ASSERT_TRUE(v);
    auto got = read_proxy_wire(*v);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
    }
  }
  // A key the host wrote twice counts with its last value.
  auto v = core::json::parse(R"({"kind":"socks5","host":"a","host":"b","port":7})");
  auto got = read_proxy_wire(*v);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "b");
  EXPECT_EQ(got->kind, ProxyKind::Socks5);
}

TEST(HasForbiddenChar, ControlAndUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    bool forbidden;
  } cases[] = {{"example.com", false},   {"", false},        {"a b", true},      {"a\tb", true},
               {"a\x7f", true},          {"a\u0085", true},  {"a\u2003b", true}, {"\u3000", true},
               {"\u00e9t\u00e9", false}, {"a\u200bb", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_forbidden_char(c.text), c.forbidden);
  }
}

// ---- tunnels against real and scripted peers ----

// A target on 127.0.0.1 that greets every connection with "TARGET" and then echoes.
class EchoTarget {
 public:
  explicit EchoTarget(asio::io_context& ctx)
      : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    core::spawn(ctx.get_executor(), loop());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTok);
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      co_await asio::async_write(*sock, asio::buffer(std::string_view("TARGET")), kTok);
      held_.push_back(sock);
    }
  }
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// Connects through `proxy` and returns the first 6 bytes the target sent, or the error.
Result<std::string, IoError> through(asio::io_context& ctx, std::string host, std::uint16_t port,
                                     std::optional<ProxyConfig> proxy) {
  auto task = [](std::string h, std::uint16_t p,
                 std::optional<ProxyConfig> px) -> asio::awaitable<Result<std::string, IoError>> {
    auto s = co_await proxy::connect_tcp(h, p, px);
    if (!s) co_return fail(s.error());
    std::string got(6, '\0');
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), kTok);
    if (ec) co_return fail(IoError{IoErrorKind::Os, {}, ec.message()});
    co_return got.substr(0, n);
  };
  auto handle = core::spawn(ctx.get_executor(), task(std::move(host), port, std::move(proxy)));
  auto out = testing::drive(ctx, handle);
  if (!out || !*out) return fail(IoError{IoErrorKind::Other, {}, "task did not finish"});
  return std::move(**out);
}

// The tunnel itself: connect_tcp would bypass the proxy for these loopback targets.
Result<std::string, IoError> tunnel(asio::io_context& ctx, std::string host, std::uint16_t port,
                                    ProxyConfig proxy) {
  auto task = [](std::string h, std::uint16_t p,
                 ProxyConfig px) -> asio::awaitable<Result<std::string, IoError>> {
    auto s = co_await px.connect(h, p);
    if (!s) co_return fail(s.error());
    std::string got(6, '\0');
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), kTok);
    if (ec) co_return fail(IoError{IoErrorKind::Os, {}, ec.message()});
    co_return got.substr(0, n);
  };
  auto handle = core::spawn(ctx.get_executor(), task(std::move(host), port, std::move(proxy)));
  auto out = testing::drive(ctx, handle);
  if (!out || !*out) return fail(IoError{IoErrorKind::Other, {}, "task did not finish"});
  return std::move(**out);
}

ProxyConfig config(ProxyKind kind, std::uint16_t port,
                   std::optional<std::pair<std::string, std::string>> creds = {}) {
  ProxyConfig c{"127.0.0.1", std::nullopt, port, kind};
  if (creds) c.credentials = ProxyCredentials{creds->first, core::Secret(creds->second)};
  return c;
}

TEST(ProxyTunnel, TinyproxyConnectWithBasicAuth) {
  asio::io_context ctx;
  EchoTarget target(ctx);
  testing::TinyProxy proxy(testing::TinyProxy::Auth{"orlin", "s3cretPass9"});
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> creds;
    const char* expect;  // the target's greeting, or the error's prefix
  } cases[] = {
      {"right credentials", std::pair<std::string, std::string>{"orlin", "s3cretPass9"}, "TARGET"},
      // tinyproxy answers a wrong password with 401, which is a refusal like any other status.
      {"wrong password", std::pair<std::string, std::string>{"orlin", "nope"},
       "proxy: HTTP proxy refused CONNECT 127.0.0.1:{port}: HTTP/1.0 401 Unauthorized"},
      {"no credentials", std::nullopt,
       "proxy: HTTP proxy requires (or rejected) authentication: HTTP/1.0 407 Proxy Authentication "
       "Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tunnel(ctx, "127.0.0.1", target.port(),
                      config(ProxyKind::HttpConnect, proxy.port(), c.creds));
    if (std::string_view(c.expect) == "TARGET") {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "TARGET");
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind, IoErrorKind::Other);
      std::string expect = c.expect;
      if (auto at = expect.find("{port}"); at != std::string::npos) {
        expect.replace(at, 6, std::to_string(target.port()));
      }
      EXPECT_EQ(got.error().text, expect);
    }
  }
}

TEST(ProxyTunnel, MicrosocksWithUserAndPassword) {
  asio::io_context ctx;
  EchoTarget target(ctx);
  testing::MicroSocks socks(testing::MicroSocks::Auth{"orlin", "pw:with colon"});
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> creds;
    std::string host;
    const char* expect;
  } cases[] = {
      {"user and password", std::pair<std::string, std::string>{"orlin", "pw:with colon"},
       "127.0.0.1", "TARGET"},
      // A name is sent for the proxy to resolve (address type 03).
      {"host name", std::pair<std::string, std::string>{"orlin", "pw:with colon"}, "localhost",
       "TARGET"},
      {"wrong password", std::pair<std::string, std::string>{"orlin", "bad"}, "127.0.0.1",
       "proxy: SOCKS5 proxy rejected the username/password"},
      {"no credentials offered", std::nullopt, "127.0.0.1",
       "proxy: SOCKS5 proxy accepted none of the offered authentication methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tunnel(ctx, c.host, target.port(), config(ProxyKind::Socks5, socks.port(), c.creds));
    if (std::string_view(c.expect) == "TARGET") {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "TARGET");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.expect);
    }
  }
}

TEST(ProxyTunnel, LoopbackTargetsBypassTheProxyOthersDoNot) {
  asio::io_context ctx;
  EchoTarget target(ctx);
  // A proxy nobody listens on: any use of it fails with "could not reach".
  const std::uint16_t dead = testing::free_tcp_port();
  const auto px = config(ProxyKind::HttpConnect, dead);
  auto direct = through(ctx, "LOCALHOST", target.port(), px);
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(*direct, "TARGET");
  auto direct_ip = through(ctx, "127.0.0.1", target.port(), px);
  ASSERT_TRUE(direct_ip) << direct_ip.error().text;
  for (const char* host : {"[::1]", "localhost.", "example.com"}) {
    SCOPED_TRACE(host);
    auto got = through(ctx, host, target.port(), px);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with(
        "proxy: could not reach 127.0.0.1:" + std::to_string(dead) + ": "))
        << got.error().text;
  }
  auto bad = through(ctx, "bad host", 443, px);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "proxy: refusing to tunnel to invalid host \"bad host\"");
}

// A scripted proxy: reads the client's first message (an HTTP head, or `n` bytes of SOCKS),
// records it, writes `reply`, and then the target's greeting.
struct Script {
  std::vector<std::size_t> reads;  // SOCKS: sizes of successive client messages; empty: HTTP head
  std::vector<std::string> replies;
  std::string seen;
};

asio::awaitable<void> scripted(tcp::acceptor& acc, Script& sc) {
  auto [ec, s] = co_await acc.async_accept(kTok);
  if (ec) co_return;
  if (sc.reads.empty()) {
    auto [rec, n] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(sc.seen), "\r\n\r\n", kTok);
    (void)n;
    if (rec) co_return;
    co_await asio::async_write(s, asio::buffer(sc.replies.at(0)), kTok);
  } else {
    for (std::size_t i = 0; i < sc.reads.size(); ++i) {
      std::string part(sc.reads[i], '\0');
      auto [rec, n] = co_await asio::async_read(s, asio::buffer(part), kTok);
      sc.seen += part.substr(0, n);
      if (rec) co_return;
      if (i < sc.replies.size()) co_await asio::async_write(s, asio::buffer(sc.replies[i]), kTok);
    }
  }
  co_await asio::async_write(s, asio::buffer(std::string_view("TARGET")), kTok);
  // Hold the connection until the client is done reading.
  char c;
  co_await s.async_read_some(asio::buffer(&c, 1), kTok);
}

Result<std::string, IoError> against(
    Script& sc, ProxyKind kind, std::string host, std::uint16_t port,
    std::optional<std::pair<std::string, std::string>> creds = {}) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = core::spawn(ctx.get_executor(), scripted(acc, sc));
  auto got = through(ctx, std::move(host), port, config(kind, acc.local_endpoint().port(), creds));
  server.abort();
  testing::settle(ctx);
  return got;
}

TEST(HttpConnect, RequestBytesAndStatusDecisions) {
  const std::string big_header =
      "HTTP/1.1 200 OK\r\nX: " + std::string(16384 - 20 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(big_header.size(), 16384u);
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: the tunnel yields the target's first bytes
  } cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"blank line ends exactly at 16384", big_header, ""},
      {"HTTP/2", "HTTP/2 200\r\n\r\n",
       "proxy: HTTP proxy refused CONNECT 192.0.2.1:443: HTTP/2 200"},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n",
       "proxy: HTTP proxy refused CONNECT 192.0.2.1:443: http/1.1 200 OK"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy: HTTP proxy requires (or rejected) authentication: HTTP/1.1 407 Proxy Authentication "
       "Required"},
      {"403", "HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n",
       "proxy: HTTP proxy refused CONNECT 192.0.2.1:443: HTTP/1.1 403 Forbidden"},
      {"unreadable status", "HTTP/1.1 abc\r\n\r\n",
       "proxy: HTTP proxy refused CONNECT 192.0.2.1:443: HTTP/1.1 abc"},
      {"headers too long", std::string(16384, 'a'),
       "proxy: HTTP proxy response headers exceeded 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc{{}, {c.reply}, {}};
    auto got = against(sc, ProxyKind::HttpConnect, "192.0.2.1", 443);
    EXPECT_EQ(sc.seen, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "TARGET");  // nothing after the blank line was consumed
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(HttpConnect, BracketsIpv6AndSendsBasicCredentials) {
  Script sc{{}, {"HTTP/1.1 200 OK\r\n\r\n"}, {}};
  auto got = against(sc, ProxyKind::HttpConnect, "2001:db8::1", 443,
                     std::pair<std::string, std::string>{"Aladdin", "open sesame"});
  ASSERT_TRUE(got) << got.error().text;
  // RFC 7617 §2's own example credentials.
  EXPECT_EQ(sc.seen,
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(HttpConnect, ProxyClosingBeforeAnAnswer) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = core::spawn(ctx.get_executor(), [](tcp::acceptor& a) -> asio::awaitable<void> {
    auto [ec, s] = co_await a.async_accept(kTok);
    std::string head;
    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTok);
    co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 200")), kTok);
  }(acc));
  auto got =
      through(ctx, "192.0.2.1", 443, config(ProxyKind::HttpConnect, acc.local_endpoint().port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "proxy: HTTP proxy closed the connection before answering CONNECT");
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Socks5, ExactBytesAndReplyTexts) {
  const std::string ok_v4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
  struct Case {
    const char* name;
    std::string host;
    bool creds;
    std::vector<std::size_t> reads;
    std::vector<std::string> replies;
    std::string expect_seen;
    std::string error;
  } cases[] = {
      {"IPv4 target, no auth",
       "192.0.2.7",
       false,
       {3, 10},
       {bytes({5, 0}), ok_v4},
       bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x01, 0xBB}),
       ""},
      {"IPv6 target",
       "2001:db8::1",
       false,
       {3, 22},
       {bytes({5, 0}), ok_v4},
       bytes({5, 1, 0}) + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                                 0, 0, 0, 0, 0,    0,    0,    0,    1, 0x01, 0xBB}),
       ""},
      {"name target, user and password",
       "mail.example",
       true,
       {4, 6, 19},
       {bytes({5, 2}), bytes({1, 0}), ok_v4},
       bytes({5, 2, 0, 2}) + bytes({1, 1, 'u', 2, 'p', 'w'}) + bytes({5, 1, 0, 3, 12}) +
           "mail.example" + bytes({0x01, 0xBB}),
       ""},
      {"method 00 although credentials exist",
       "192.0.2.7",
       true,
       {4, 10},
       {bytes({5, 0}), ok_v4},
       bytes({5, 2, 0, 2}) + bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x01, 0xBB}),
       ""},
      {"bound name address",
       "192.0.2.7",
       false,
       {3, 10},
       {bytes({5, 0}), bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80})},
       "",
       ""},
      {"not SOCKS5",
       "192.0.2.7",
       false,
       {3},
       {bytes({4, 0})},
       "",
       "proxy: not a SOCKS5 proxy (version byte 0x04)"},
      {"no acceptable method",
       "192.0.2.7",
       false,
       {3},
       {bytes({5, 0xFF})},
       "",
       "proxy: SOCKS5 proxy accepted none of the offered authentication methods"},
      {"demands a password",
       "192.0.2.7",
       false,
       {3},
       {bytes({5, 2})},
       "",
       "proxy: SOCKS5 proxy demands a username and password; none is configured"},
      {"unsupported method",
       "192.0.2.7",
       false,
       {3},
       {bytes({5, 1})},
       "",
       "proxy: SOCKS5 proxy chose unsupported method 0x01"},
      {"refused",
       "192.0.2.7",
       false,
       {3, 10},
       {bytes({5, 0}), bytes({5, 5, 0, 1})},
       "",
       "proxy: SOCKS5 proxy could not connect to 192.0.2.7:443: connection refused"},
      {"code 0x80",
       "2001:db8::1",
       false,
       {3, 22},
       {bytes({5, 0}), bytes({5, 0x80, 0, 1})},
       "",
       "proxy: SOCKS5 proxy could not connect to 2001:db8::1:443: unknown error"},
      {"bad reply version",
       "192.0.2.7",
       false,
       {3, 10},
       {bytes({5, 0}), bytes({4, 0, 0, 1})},
       "",
       "proxy: malformed SOCKS5 reply"},
      {"unknown address type",
       "192.0.2.7",
       false,
       {3, 10},
       {bytes({5, 0}), bytes({5, 0, 0, 9})},
       "",
       "proxy: SOCKS5 reply has unknown address type 0x09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc{c.reads, c.replies, {}};
    std::optional<std::pair<std::string, std::string>> creds;
    if (c.creds) creds = std::pair<std::string, std::string>{"u", "pw"};
    auto got = against(sc, ProxyKind::Socks5, c.host, 443, creds);
    if (!c.expect_seen.empty()) EXPECT_EQ(sc.seen, c.expect_seen);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "TARGET");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(Socks5, HostNameLengthLimitAndShortReplies) {
  const std::string n255(255, 'a');
  {
    Script sc{{3, 5 + 255 + 2}, {bytes({5, 0}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}, {}};
    auto got = against(sc, ProxyKind::Socks5, n255, 443);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(sc.seen.size(), 3u + 5 + 255 + 2);
  }
  {
    // Refused after the greeting, before any connect request is written.
    Script sc{{3, 1}, {bytes({5, 0})}, {}};
    auto got = against(sc, ProxyKind::Socks5, std::string(256, 'a'), 443);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "proxy: target host name too long for SOCKS5");
    EXPECT_EQ(sc.seen, bytes({5, 1, 0}));
  }
  {
    Script sc{{3, 10}, {bytes({5, 0}), bytes({5, 0})}, {}};
    asio::io_context ctx;
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = core::spawn(ctx.get_executor(), [](tcp::acceptor& a) -> asio::awaitable<void> {
      auto [ec, s] = co_await a.async_accept(kTok);
      std::string in(3, '\0');
      co_await asio::async_read(s, asio::buffer(in), kTok);
      co_await asio::async_write(s, asio::buffer(bytes({5, 0})), kTok);
      std::string req(10, '\0');
      co_await asio::async_read(s, asio::buffer(req), kTok);
      co_await asio::async_write(s, asio::buffer(bytes({5, 0})), kTok);  // then close
    }(acc));
    auto got =
        through(ctx, "192.0.2.7", 443, config(ProxyKind::Socks5, acc.local_endpoint().port()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::UnexpectedEof);
  }
}

}  // namespace
}  // namespace orlin::auth
