/*
 * Turns proxy settings into a checked configuration and opens TCP connections, directly or through
 * an HTTP CONNECT or SOCKS5 proxy. `read_proxy_wire` checks the JSON shape,
 * `ProxyConfig::from_wire` checks the values, and `proxy::connect_tcp` chooses between a direct
 * connection and `ProxyConfig::connect`, which reaches the proxy and runs the handshake for its
 * kind. A handshake must consume exactly the proxy's own answer, because the caller gets the same
 * socket and reads the target's bytes from it next. Handshake errors close the socket before they
 * are returned as `IoError`.
 */
#include "auth/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/account_trust.h"
#include "auth/codec.h"
#include "core/json_fields.h"
#include "core/text.h"

namespace orlin::auth {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace json = core::json;

namespace {

// Delivers the error code as the first tuple element instead of throwing it, which lets each await
// hand the code to `unwind_if_cancelled` before treating it as an ordinary failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Limit on the bytes buffered from a CONNECT answer, so that a proxy that never ends its headers
// cannot grow the buffer for ever. The error text below repeats the number.
constexpr std::size_t kConnectHeaderCap = 16384;

// The order must match the numeric values of `ProxyKind`: reading casts the index found here to
// the enum, and `wire_name` indexes with the enum.
constexpr std::string_view kProxyKindNames[] = {"http_connect", "socks5"};
// The position of a key is the index that `read_proxy_field` switches on and also its place in the
// array form. The first three are required.
constexpr std::string_view kProxyWireKeys[] = {"kind", "host", "port", "username", "password"};

IoError from_boost(const boost::system::error_code& ec) {
  return IoError{IoErrorKind::Os, std::error_code(ec), ec.message()};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Covers the range below the space, and DEL together with the C1 range up to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Steps by code point, not by byte: "À" is C3 80 in UTF-8, and its second byte taken alone would
// look like a C1 control.
bool has_control_char(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    if (is_control(decode_utf8_at(s.substr(i), len))) return true;
    i += len;
  }
  return false;
}

Result<ProxyKind, json::Error> read_proxy_kind(const json::Value& v) {
  const auto c = TRY(json::read_enum(v, kProxyKindNames));
  TRY(json::expect_unit_payload(c.payload));
  return static_cast<ProxyKind>(c.index);
}

Result<std::uint16_t, json::Error> read_u16(const json::Value& v) {
  const std::uint64_t n = TRY(json::read_u64(v));
  // Refuses a larger number instead of letting the cast wrap; 65536 would otherwise become port 0.
  if (n > 0xFFFF) return fail(json::invalid_value(v, "u16"));
  return static_cast<std::uint16_t>(n);
}

Result<std::optional<std::string>, json::Error> read_opt_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

// Reads one value into the field at `index`, for both the array and the object form. Another index
// would be ignored without an error, so callers stay within 0 to 4.
Result<void, json::Error> read_proxy_field(ProxyWire& w, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      w.kind = TRY(read_proxy_kind(v));
      break;
    case 1:
      w.host = TRY(json::read_string(v));
      break;
    case 2:
      w.port = TRY(read_u16(v));
      break;
    case 3:
      w.username = TRY(read_opt_string(v));
      break;
    case 4: {
      auto p = TRY(read_opt_string(v));
      if (p)
        w.password = core::Secret(std::move(*p));
      else
        w.password.reset();
      break;
    }
  }
  return {};
}

// Lists the accepted keys in table order, each in backquotes: unknown field `x`, expected one of
// `kind`, `host` and so on.
json::Error unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string list;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", keys[i]);
  }
  return json::custom(fmt::format("unknown field `{}`, expected one of {}", key, list));
}

// Status-line decision of the CONNECT answer.
Result<void, IoError> judge_connect_reply(std::string_view head, std::string_view authority) {
  // The views below point into this string, so it has to stay alive until the messages are built.
  // The lossy conversion keeps the proxy's raw bytes from putting invalid UTF-8 into them.
  const std::string text = utf8_lossy(head);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = core::trim_white_space(line);
  // Split at runs of white space; the second piece is the status.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Stops once two pieces are found, so the reason phrase is never split: "HTTP/1.1 200 OK" gives
  // "HTTP/1.1" and "200".
  while (i < line.size() && pieces.size() < 2) {
    while (i < line.size() && core::white_space_len_at_front(line.substr(i)) > 0) {
      i += core::white_space_len_at_front(line.substr(i));
    }
    const std::size_t start = i;
    while (i < line.size() && core::white_space_len_at_front(line.substr(i)) == 0) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  std::optional<std::uint16_t> status;
  if (pieces.size() == 2) {
    std::string_view digits = pieces[1];
    // One leading plus sign is accepted, so "+200" reads as 200.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so `n` is at most 65535 before the next multiplication and
      // cannot overflow 32 bits however long the digits run.
      if (n > 0xFFFF) {
        ok = false;
        break;
      }
    }
    if (ok) status = static_cast<std::uint16_t>(n);
  }
  // Any 2xx status opens the tunnel, provided that the line names HTTP/1.x. A line without a
  // readable status falls through to the general refusal below.
  if (status && *status >= 200 && *status <= 299 && line.starts_with("HTTP/1.")) return {};
  if (status && *status == 407) {
    return fail(
        proxy_err(fmt::format("HTTP proxy requires (or rejected) authentication: {}", line)));
  }
  return fail(proxy_err(fmt::format("HTTP proxy refused CONNECT {}: {}", authority, line)));
}

// True just for a literal address; names are not looked up. This is how the handshakes tell an
// address from a host name.
bool parse_v4(const std::string& host, std::array<std::uint8_t, 4>& out) {
  return inet_pton(AF_INET, host.c_str(), out.data()) == 1;
}
// Expects the bare form, such as "::1"; an address in brackets does not parse and would be treated
// as a name.
bool parse_v6(const std::string& host, std::array<std::uint8_t, 16>& out) {
  return inet_pton(AF_INET6, host.c_str(), out.data()) == 1;
}

// Text for the second byte of a SOCKS5 reply, used when it is not zero.
std::string_view socks_reason(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// The span does not own its bytes, so the caller must keep the buffer alive and unchanged until
// the await finishes.
asio::awaitable<Result<void, IoError>> write_all(tcp::socket& s,
                                                 std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kAwait);
  unwind_if_cancelled(ec);
  if (ec) co_return fail(from_boost(ec));
  if (n != bytes.size()) co_return fail(write_zero_error());
  co_return Result<void, IoError>();
}

asio::awaitable<Result<void, IoError>> read_exact(tcp::socket& s, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), kAwait);
  unwind_if_cancelled(ec);
  // A connection closed in the middle of a reply is reported as an unexpected end of file, not as
  // a system error.
  if (ec == asio::error::eof || (!ec && n != out.size())) co_return fail(unexpected_eof_error());
  if (ec) co_return fail(from_boost(ec));
  co_return Result<void, IoError>();
}

// Resolves the name and tries the resulting endpoints in turn until one accepts. The host is taken
// by value because the coroutine still needs it after suspending.
asio::awaitable<Result<tcp::socket, IoError>> connect_direct(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
  unwind_if_cancelled(rec);
  if (rec) co_return fail(from_boost(rec));
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kAwait);
  unwind_if_cancelled(cec);
  (void)ep;
  if (cec) co_return fail(from_boost(cec));
  co_return std::move(socket);
}

}  // namespace

std::string_view wire_name(ProxyKind kind) { return kProxyKindNames[static_cast<int>(kind)]; }

// Accepts an array of exactly five values or an object. For an object, unknown keys are reported
// first, then missing required ones, then bad values.
Result<ProxyWire, json::Error> read_proxy_wire(const json::Value& v) {
  ProxyWire w;
  if (const auto* arr = v.as_array()) {
    if (arr->size() < 5) {
      return fail(json::invalid_length(arr->size(), "struct ProxyWire with 5 elements"));
    }
    if (arr->size() > 5) return fail(json::invalid_length(arr->size(), "fewer elements in array"));
    for (std::size_t i = 0; i < 5; ++i) TRY(read_proxy_field(w, i, (*arr)[i]));
    return w;
  }
  const auto* obj = v.as_object();
  if (!obj) return fail(json::invalid_type(v, "struct ProxyWire"));
  // The host's value arrives parsed: a key given twice counts once, with its last value.
  std::array<const json::Value*, 5> seen{};
  for (const auto& m : *obj) {
    std::size_t k = 0;
    while (k < 5 && kProxyWireKeys[k] != m.key) ++k;
    if (k == 5) return fail(unknown_field(m.key, kProxyWireKeys));
    seen[k] = &m.value;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!seen[k]) return fail(json::missing_field(kProxyWireKeys[k]));
  }
  // Reads in table order, not input order, so with two bad values the error reported does not
  // depend on how the object was written.
  for (std::size_t k = 0; k < 5; ++k) {
    if (seen[k]) TRY(read_proxy_field(w, k, *seen[k]));
  }
  return w;
}

// Stricter than `has_control_char`: white space counts as well, including the space characters
// beyond ASCII. Used for host names, whereas credentials may contain spaces.
bool has_forbidden_char(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t c = decode_utf8_at(s.substr(i), len);
    if (is_control(c) || is_unicode_white_space(c)) return true;
    i += len;
  }
  return false;
}

// For failures found by the handshake itself: there is no system error code, just the prefixed
// text.
IoError proxy_err(std::string_view message) {
  return IoError{IoErrorKind::Other, {}, fmt::format("proxy: {}", message)};
}

// Checks the values in turn and returns the text of the first problem. The handshakes rely on
// these limits and do not check the credentials again.
Result<ProxyConfig, std::string> ProxyConfig::from_wire(const ProxyWire& wire) {
  // The length is counted in bytes, so a name with characters beyond ASCII reaches the limit
  // sooner.
  if (wire.host.empty() || wire.host.size() > 253) {
    return fail(std::string("proxy host must be 1\u2013253 characters"));
  }
  // Wants a bare host, not a URL or a user@host form. The colon is not in the list, so an IPv6
  // literal such as "::1" passes.
  if (has_forbidden_char(wire.host) || wire.host.find_first_of("/?#@") != std::string::npos) {
    return fail(fmt::format("proxy host {} is not a host name or IP address", quoted(wire.host)));
  }
  if (wire.port == 0) return fail(std::string("proxy port must be 1\u201365535"));
  ProxyConfig out;
  out.host = wire.host;
  out.port = wire.port;
  out.kind = wire.kind;
  if (wire.username.has_value() != wire.password.has_value()) {
    return fail(std::string("proxy username and password must be given together"));
  }
  if (wire.username) {
    const std::string& user = *wire.username;
    const std::string& pass = wire.password->expose();
    // SOCKS5 sends each length in a single byte, hence 255. An empty password is allowed, an empty
    // user name is not.
    if (user.empty() || user.size() > 255 || pass.size() > 255) {
      return fail(
          std::string("proxy username must be 1\u2013255 bytes and password at most 255 bytes"));
    }
    if (has_control_char(user) || has_control_char(pass)) {
      return fail(std::string("proxy credentials must not contain control characters"));
    }
    // Basic authentication joins the two as user:password and the receiver splits at the first
    // colon, so "a:b" with "c" would arrive as user "a" and password "b:c". SOCKS5 sends lengths
    // instead and has no such limit.
    if (wire.kind == ProxyKind::HttpConnect && user.find(':') != std::string::npos) {
      return fail(std::string("an HTTP proxy username cannot contain ':' (Basic auth)"));
    }
    out.credentials = ProxyCredentials{user, *wire.password};
  }
  return out;
}

asio::awaitable<Result<tcp::socket, IoError>> ProxyConfig::connect(
    std::string target_host, std::uint16_t target_port) const {
  // The name is copied into the CONNECT request as it stands, where a line break would start
  // another header line, so it is refused before a connection is made.
  if (target_host.empty() || has_forbidden_char(target_host)) {
    co_return fail(
        proxy_err(fmt::format("refusing to tunnel to invalid host {}", quoted(target_host))));
  }
  // Just the proxy's own name is resolved here; the target's name is passed on for the proxy to
  // resolve.
  auto reached = co_await connect_direct(host, port);
  if (!reached) {
    IoError e = reached.error();
    // Replaces the text alone, so the caller can still tell the kind of failure and its system
    // code.
    e.text = fmt::format("proxy: could not reach {}:{}: {}", host, port, e.text);
    co_return fail(std::move(e));
  }
  tcp::socket socket = std::move(*reached);
  // The handshake borrows the socket by reference; it stays in this coroutine's frame until the
  // answer is known.
  Result<void, IoError> shaken = kind == ProxyKind::HttpConnect
                                     ? co_await http_connect(socket, target_host, target_port)
                                     : co_await socks5(socket, target_host, target_port);
  if (!shaken) co_return fail(std::move(shaken).error());
  co_return std::move(socket);
}

asio::awaitable<Result<void, IoError>> ProxyConfig::http_connect(tcp::socket& s,
                                                                 std::string target_host,
                                                                 std::uint16_t target_port) const {
  // Used just to recognise an IPv6 target, which needs brackets to keep its colons apart from the
  // port: "::1" with port 443 becomes "[::1]:443".
  std::array<std::uint8_t, 16> v6{};
  const std::string authority = parse_v6(target_host, v6)
                                    ? fmt::format("[{}]:{}", target_host, target_port)
                                    : fmt::format("{}:{}", target_host, target_port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (credentials) {
    std::string userpass = credentials->username + ":" + credentials->password.expose();
    request += "Proxy-Authorization: Basic " + base64_std_encode(as_bytes(userpass)) + "\r\n";
    std::fill(userpass.begin(), userpass.end(), '\0');
  }
  request += "\r\n";
  auto written = co_await write_all(s, as_bytes(request));
  // The request holds the encoded credentials, so it is overwritten before the result is looked at
  // and an early return on error does not skip that.
  std::fill(request.begin(), request.end(), '\0');
  if (!written) {
    s.close();
    co_return fail(std::move(written).error());
  }
  // One byte per read, so that nothing of the target's traffic is consumed.
  std::string head;
  head.reserve(256);
  for (;;) {
    char c = 0;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kAwait);
    unwind_if_cancelled(ec);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      s.close();
      co_return fail(proxy_err("HTTP proxy closed the connection before answering CONNECT"));
    }
    if (ec) {
      s.close();
      co_return fail(from_boost(ec));
    }
    head.push_back(c);
    // Tested before the size limit, so an answer whose blank line ends exactly at byte 16384 is
    // still accepted.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() >= kConnectHeaderCap) {
      s.close();
      co_return fail(proxy_err("HTTP proxy response headers exceeded 16384 bytes"));
    }
  }
  auto verdict = judge_connect_reply(head, authority);
  // An accepted answer leaves the socket open, positioned at the first byte from the target.
  if (!verdict) s.close();
  co_return verdict;
}

asio::awaitable<Result<void, IoError>> ProxyConfig::socks5(tcp::socket& s, std::string target_host,
                                                           std::uint16_t target_port) const {
  // Closes the socket on each error return of the handshake, so that no half-negotiated connection
  // remains.
  auto failed = [&s](IoError e) -> Result<void, IoError> {
    s.close();
    return fail(std::move(e));
  };
  // Version 5, the number of methods, then the methods: 0 for no authentication and 2 for user
  // name and password. Method 2 is offered just when credentials exist, and the proxy may still
  // choose 0.
  const std::vector<std::uint8_t> greeting =
      credentials ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
  if (auto w = co_await write_all(s, greeting); !w) co_return failed(w.error());
  std::array<std::uint8_t, 2> choice{};
  if (auto r = co_await read_exact(s, choice); !r) co_return failed(r.error());
  if (choice[0] != 5) {
    co_return failed(
        proxy_err(fmt::format("not a SOCKS5 proxy (version byte 0x{:02x})", choice[0])));
  }
  if (choice[1] == 0xFF) {
    co_return failed(proxy_err("SOCKS5 proxy accepted none of the offered authentication methods"));
  }
  if (choice[1] == 2) {
    // Covers a proxy that picks a method it was not offered; without this check the code below
    // would read an empty optional.
    if (!credentials) {
      co_return failed(
          proxy_err("SOCKS5 proxy demands a username and password; none is configured"));
    }
    // RFC 1929 §2: version 1, then length-prefixed user name and password.
    const std::string& user = credentials->username;
    const std::string& pass = credentials->password.expose();
    std::vector<std::uint8_t> auth;
    auth.push_back(1);
    // The cast loses nothing because `from_wire` limits both lengths to 255. User "bob" with
    // password "pw" is sent as 1, 3, b, o, b, 2, p, w.
    auth.push_back(static_cast<std::uint8_t>(user.size()));
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    auto w = co_await write_all(s, auth);
    std::fill(auth.begin(), auth.end(), 0);
    if (!w) co_return failed(w.error());
    std::array<std::uint8_t, 2> status{};
    if (auto r = co_await read_exact(s, status); !r) co_return failed(r.error());
    if (status[1] != 0) co_return failed(proxy_err("SOCKS5 proxy rejected the username/password"));
  } else if (choice[1] != 0) {
    co_return failed(
        proxy_err(fmt::format("SOCKS5 proxy chose unsupported method 0x{:02x}", choice[1])));
  }
  // RFC 1928 §4: CONNECT with the target as an address or a name the proxy resolves.
  std::vector<std::uint8_t> request{5, 1, 0};
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  // Literal addresses are tried first and sent in binary, with type 1 for IPv4 and type 4 for
  // IPv6. Anything else goes out as a name with type 3.
  if (parse_v4(target_host, v4)) {
    request.push_back(1);
    request.insert(request.end(), v4.begin(), v4.end());
  } else if (parse_v6(target_host, v6)) {
    request.push_back(4);
    request.insert(request.end(), v6.begin(), v6.end());
  } else {
    // The length goes into a single byte, so a longer name would be cut to a wrong length and
    // garble the rest of the request.
    if (target_host.size() > 255)
      co_return failed(proxy_err("target host name too long for SOCKS5"));
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(target_host.size()));
    request.insert(request.end(), target_host.begin(), target_host.end());
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 1, 187.
  request.push_back(static_cast<std::uint8_t>(target_port >> 8));
  request.push_back(static_cast<std::uint8_t>(target_port & 0xFF));
  if (auto w = co_await write_all(s, request); !w) co_return failed(w.error());
  // The fixed head of the reply: version, result, a reserved byte and the type of the address that
  // follows.
  std::array<std::uint8_t, 4> reply{};
  if (auto r = co_await read_exact(s, reply); !r) co_return failed(r.error());
  if (reply[0] != 5) co_return failed(proxy_err("malformed SOCKS5 reply"));
  if (reply[1] != 0) {
    co_return failed(proxy_err(fmt::format("SOCKS5 proxy could not connect to {}:{}: {}",
                                           target_host, target_port, socks_reason(reply[1]))));
  }
  // Bytes still to come: the proxy's bound address and its two port bytes, so 4 + 2 for IPv4 and
  // 16 + 2 for IPv6. A name brings its own length byte, which has to be read first.
  std::size_t rest = 0;
  switch (reply[3]) {
    case 1:
      rest = 6;
      break;
    case 4:
      rest = 18;
      break;
    case 3: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = co_await read_exact(s, len); !r) co_return failed(r.error());
      rest = static_cast<std::size_t>(len[0]) + 2;
      break;
    }
    default:
      co_return failed(
          proxy_err(fmt::format("SOCKS5 reply has unknown address type 0x{:02x}", reply[3])));
  }
  // The bound address is not used, but it must be read off the socket or the caller would take it
  // for the start of the target's data.
  std::vector<std::uint8_t> bound(rest);
  if (auto r = co_await read_exact(s, bound); !r) co_return failed(r.error());
  co_return Result<void, IoError>();
}

namespace proxy {

asio::awaitable<Result<tcp::socket, IoError>> connect_tcp(std::string host, std::uint16_t port,
                                                          std::optional<ProxyConfig> proxy) {
  // A loopback literal is reached directly even when a proxy is set, since through the proxy it
  // would mean the proxy's own machine.
  if (!proxy || account_trust::is_loopback_literal(host)) {
    co_return co_await connect_direct(std::move(host), port);
  }
  // `proxy` is a by-value parameter in this coroutine's frame, so the configuration outlives the
  // awaited `connect`, which uses it through `this`.
  co_return co_await proxy->connect(std::move(host), port);
}

}  // namespace proxy

}  // namespace orlin::auth
