#pragma once
// The steps of one HTTPS exchange that both REST transports run, each as its own
// coroutine so that a transport can put it under a time limit: the TCP connection (through
// the account's proxy unless the host is a loopback literal), the TLS configuration of the
// account's trust, the handshake with the public-key pin check, and writing bytes.
//
// Texts: "TCP connect to {host}:{port}: {error}", "invalid server name: {host}",
// "TLS handshake with {host}: {error}", "{label}: {error}" for writes. Step failures carry
// only a text; the transport decides the kind, except in `open_stream`, whose refusals are
// the same for every transport.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_trust.h"
#include "auth/tls_client.h"
#include "core/result.h"
#include "rest/https_core.h"

namespace orlin::rest::tls_steps {

using Socket = boost::asio::ip::tcp::socket;

boost::asio::awaitable<Result<Socket, std::string>> connect(std::string host, std::uint16_t port,
                                                            std::optional<auth::ProxyConfig> proxy);

// The configuration for `host`: the account's own when its trust asks for one (its error
// text unchanged), else `shared`.
Result<auth::TlsClientConfig, std::string> configuration(const auth::AccountTrust& trust,
                                                         std::string_view host,
                                                         const auth::TlsClientConfig& shared);

// The TLS stream for `host` over the connected socket, before its handshake, with the
// configuration it verifies with (the stream must not outlive it): `Network` "invalid
// server name: {host}" for a host that is neither a DNS name nor an IP address, `Auth` with
// the account configuration's refusal unchanged.
Result<auth::TlsConnection, TransportError> open_stream(
    Socket socket, const auth::AccountTrust& trust, const std::string& host,
    const auth::TlsClientConfig& shared);

// Handshake on `stream` (SNI and host-name check set first).
boost::asio::awaitable<Result<void, std::string>> handshake(auth::TlsStream* stream,
                                                            std::string host);

// The pin overlay's refusal text, if any.
Result<void, std::string> check_pins(auth::TlsStream& stream, std::string_view host);

// Writes all of `bytes`; "{label}: {error}" on failure (a write that takes nothing is one).
boost::asio::awaitable<Result<void, std::string>> write_all(auth::TlsStream* stream,
                                                            const std::string* bytes,
                                                            std::string label);

}  // namespace orlin::rest::tls_steps
