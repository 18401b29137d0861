#pragma once
// Outbound proxies: the proxy an account names in its trust settings, its validation, and
// `proxy::connect_tcp`, the single way every connection of an account (IMAP, SMTP, the REST
// transports, CalDAV, token endpoints) opens its TCP stream: directly, or tunnelled through
// an HTTP CONNECT (RFC 9110 §9.3.6) or SOCKS5 (RFC 1928, RFC 1929) proxy. The stream comes
// back positioned at the target's first byte; the caller starts TLS on it.
//
// Contract:
//  * `ProxyConfig::from_wire` validates a `ProxyWire` and fails with a text without prefix
//    (the trust layer reports it after "proxy: ").
//  * `connect_tcp` connects directly when no proxy is given or when the target host is a
//    loopback literal (see account_trust::is_loopback_literal); otherwise it tunnels, and
//    the proxy resolves the target name. Every proxy-protocol failure is an IoError of
//    kind Other whose text begins "proxy: "; a failure never yields an untunnelled stream.
//  * It has no time limit of its own: callers bound it (the socket is closed when the
//    coroutine is abandoned or fails).
//  * `ProxyConfig` is immutable and shared read-only; any number of connects may run at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/io_error.h"
#include "core/json.h"
#include "core/protocol/secret.h"
#include "core/result.h"

namespace orlin::auth {

enum class ProxyKind : std::uint8_t { HttpConnect, Socks5 };

// "http_connect" / "socks5".
std::string_view wire_name(ProxyKind kind);

// The proxy as the host sends it.
struct ProxyWire {
  ProxyKind kind = ProxyKind::HttpConnect;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<core::Secret> password;

  bool operator==(const ProxyWire&) const = default;
};

// Reads an object with exactly the keys kind, host, port, username, password (a key given
// twice counts with its last value; any other key is refused), or an array of those five
// values in order. Errors are the JSON reader's texts ("struct ProxyWire",
// "struct ProxyWire with 5 elements", "fewer elements in array").
Result<ProxyWire, core::json::Error> read_proxy_wire(const core::json::Value& v);

struct ProxyCredentials {
  std::string username;   // 1..255 bytes
  core::Secret password;  // 0..255 bytes

  bool operator==(const ProxyCredentials&) const = default;
};

struct ProxyConfig {
  std::string host;  // 1..253 bytes, as written on the wire
  std::optional<ProxyCredentials> credentials;
  std::uint16_t port = 0;  // 1..65535
  ProxyKind kind = ProxyKind::HttpConnect;

  bool operator==(const ProxyConfig&) const = default;

  static Result<ProxyConfig, std::string> from_wire(const ProxyWire& wire);

  // The tunnelled path: refuses an empty target host or one with a control or white-space
  // character, connects to the proxy and runs the handshake of `kind`.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>> connect(
      std::string target_host, std::uint16_t target_port) const;

  // The two handshakes on a fresh stream to the proxy. On failure the stream is closed.
  boost::asio::awaitable<Result<void, IoError>> http_connect(boost::asio::ip::tcp::socket& s,
                                                             std::string target_host,
                                                             std::uint16_t target_port) const;
  boost::asio::awaitable<Result<void, IoError>> socks5(boost::asio::ip::tcp::socket& s,
                                                       std::string target_host,
                                                       std::uint16_t target_port) const;
};

// True when `s` holds a control character (Unicode Cc) or a Unicode white-space character.
bool has_forbidden_char(std::string_view s);

// An IoError of kind Other reading "proxy: " + message.
IoError proxy_err(std::string_view message);

namespace proxy {

// Opens the account's TCP stream to (host, port): directly without a proxy or for a
// loopback literal host, otherwise through `proxy`. The direct path resolves the name and
// tries its addresses in turn; its failure keeps the socket error's kind and text.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, IoError>> connect_tcp(
    std::string host, std::uint16_t port, std::optional<ProxyConfig> proxy);

}  // namespace proxy

}  // namespace orlin::auth
