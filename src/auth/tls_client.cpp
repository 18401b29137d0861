/*
 * Opens a TLS connection as one coroutine in which a failed stage returns early with an error
 * naming that stage. Control runs from the TCP connect through the name check, the choice of
 * configuration and the handshake to the pin check. The pins come last because they are compared
 * with the chain that verification built, which exists only after the handshake.
 */
#include "auth/tls_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/tls_pin.h"

namespace orlin::auth {

namespace asio = boost::asio;

TlsClientConfig public_client_config() {
  static const TlsClientConfig config = [] {
    // With the empty trust and a host that is not a loopback literal this is exactly the
    // standard verification against the public roots.
    auto built = AccountTrust::client_config(AccountTrust{}, "public.invalid", TrustPurpose::Https,
                                             RootStore::public_roots());
    TlsClientConfig c = std::move(*built);
    // The host-name check is set per connection by prepare_client_ssl.
    X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(c->native_handle()), nullptr, 0);
    return c;
  }();
  return config;
}

std::string handshake_failure_detail(const TlsStream& stream, const boost::system::error_code& ec) {
  if (auto detail =
          account_trust::loopback_trust_detail(const_cast<TlsStream&>(stream).native_handle())) {
    // The const_cast above is needed only because native_handle() is not a const member.
    return *detail;
  }
  return ec.message();
}

asio::awaitable<Result<TlsConnection, TlsConnectError>> connect_tls(std::string host,
                                                                    std::uint16_t port,
                                                                    AccountTrustPtr trust,
                                                                    TrustPurpose purpose) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  const AccountTrust empty_trust;
  // A null trust counts as an empty one. Otherwise `t` refers into `*trust`, which the by-value
  // parameter keeps alive in the coroutine frame across the awaits.
  const AccountTrust& t = trust ? *trust : empty_trust;
  auto socket = co_await proxy::connect_tcp(host, port, t.proxy);
  if (!socket) {
    co_return fail(
        TlsConnectError{TlsConnectStage::Tcp,
                        fmt::format("TCP connect to {}:{}: {}", host, port, socket.error().text)});
  }
  // Runs after the TCP connect, so an unreachable host with an invalid name is reported as a Tcp
  // failure.
  if (!is_valid_server_name(host)) {
    co_return fail(TlsConnectError{TlsConnectStage::Tls, "invalid server name: " + host});
  }
  const bool account_config = purpose == TrustPurpose::Https
                                  ? !t.empty()
                                  : (!t.empty() || account_trust::is_loopback_literal(host));
  TlsClientConfig config;
  if (account_config) {
    auto built = AccountTrust::client_config(t, host, purpose, RootStore::public_roots());
    if (!built) co_return fail(TlsConnectError{TlsConnectStage::Tls, built.error()});
    config = std::move(*built);
  } else {
    config = public_client_config();
  }
  auto stream = std::make_unique<TlsStream>(std::move(*socket), *config);
  if (auto named = prepare_client_ssl(stream->native_handle(), host); !named) {
    co_return fail(TlsConnectError{TlsConnectStage::Tls, named.error()});
  }
  // as_tuple delivers a failure as a value in `ec` instead of an exception, so the cancellation
  // check can look at it before it becomes an ordinary TLS error.
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, token);
  unwind_if_cancelled(ec);
  if (ec) {
    co_return fail(TlsConnectError{
        TlsConnectStage::Tls,
        fmt::format("TLS handshake with {}: {}", host, handshake_failure_detail(*stream, ec))});
  }
  // This chain includes the trusted root even when the server did not send it, and leaves out
  // certificates that the server sent but that are not on the verified path.
  const auto chain = verified_chain_der(stream->native_handle());
  if (auto pinned = tls_pin::verify_host_pins(host, chain); !pinned) {
    co_return fail(TlsConnectError{TlsConnectStage::Tls, pinned.error()});
  }
  // TlsConnection declares config before stream, so on destruction the stream goes first, while
  // its configuration still exists.
  co_return TlsConnection{std::move(config), std::move(stream)};
}

}  // namespace orlin::auth
