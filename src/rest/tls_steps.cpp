/*
 * Opens one TLS connection in separate steps: `connect` yields the socket, `open_stream` wraps it,
 * then come `handshake`, `check_pins` and `write_all`. The pin check reads the chain the peer
 * presented, so it must follow the handshake, and it must precede the first write if a server with
 * the wrong key is to receive nothing. Failures return as values, while a cancellation unwinds the
 * coroutine.
 */
#include "rest/tls_steps.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/io_error.h"
#include "auth/proxy.h"
#include "auth/tls_pin.h"

namespace orlin::rest::tls_steps {

namespace asio = boost::asio;

asio::awaitable<Result<Socket, std::string>> connect(std::string host, std::uint16_t port,
                                                     std::optional<auth::ProxyConfig> proxy) {
  auto socket = co_await auth::proxy::connect_tcp(host, port, std::move(proxy));
  if (!socket) {
    co_return fail(fmt::format("TCP connect to {}:{}: {}", host, port, socket.error().text));
  }
  co_return std::move(*socket);
}

Result<auth::TlsClientConfig, std::string> configuration(const auth::AccountTrust& trust,
                                                         std::string_view host,
                                                         const auth::TlsClientConfig& shared) {
  auto own = auth::account_https_connector(trust, host);
  // A failure must not fall through to `shared`, which would connect without the trust settings
  // the account asked for.
  if (!own) return fail(std::move(own).error());
  if (*own) return std::move(**own);
  return shared;
}

Result<auth::TlsConnection, TransportError> open_stream(
    Socket socket, const auth::AccountTrust& trust, const std::string& host,
    const auth::TlsClientConfig& shared) {
  if (!auth::is_valid_server_name(host)) {
    return fail(TransportError::network("invalid server name: " + host));
  }
  auto config = configuration(trust, host, shared);
  if (!config) return fail(TransportError::auth(std::move(config).error()));
  auth::TlsConnection out{std::move(*config), nullptr};
  // Built from the configuration already moved into `out`, because the stream must not outlive it.
  out.stream = std::make_unique<auth::TlsStream>(std::move(socket), *out.config);
  return out;
}

asio::awaitable<Result<void, std::string>> handshake(auth::TlsStream* stream, std::string host) {
  // Has to come first: the server name travels in the opening handshake message.
  if (auto named = auth::prepare_client_ssl(stream->native_handle(), host); !named) {
    co_return fail("invalid server name: " + host);
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  // Tested before `ec` is reported, or a cancelled handshake would look like a TLS failure.
  auth::unwind_if_cancelled(ec);
  if (ec) {
    co_return fail(fmt::format("TLS handshake with {}: {}", host,
                               auth::handshake_failure_detail(*stream, ec)));
  }
  co_return Result<void, std::string>();
}

Result<void, std::string> check_pins(auth::TlsStream& stream, std::string_view host) {
  return auth::tls_pin::verify_host_pins(host, auth::peer_chain_der(stream.native_handle()));
}

asio::awaitable<Result<void, std::string>> write_all(auth::TlsStream* stream,
                                                     const std::string* bytes, std::string label) {
  // The buffer only refers to `bytes`, so the caller must keep the string alive and unchanged
  // until this coroutine ends.
  auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(*bytes),
                                            asio::as_tuple(asio::use_awaitable));
  auth::unwind_if_cancelled(ec);
  if (ec) co_return fail(label + ": " + ec.message());
  if (n < bytes->size()) co_return fail(label + ": " + auth::write_zero_error().text);
  co_return Result<void, std::string>();
}

}  // namespace orlin::rest::tls_steps
