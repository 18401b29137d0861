#pragma once
// Opening an account's TLS connection in one step: TCP (directly or through the account's
// proxy), the TLS configuration of the account's trust, the handshake, and the public-key
// pin overlay. Used by the token endpoint client and by HTTPS transports; the IMAP and SMTP
// sessions may use it for implicit TLS as well.
//
// Which configuration: for `Https` the account's configuration only when its trust is not
// empty (otherwise the shared public-root configuration); for `Imap` and `Smtp` whenever
// the trust is not empty or the host is a loopback literal (trust on first use).
//
// Failure texts, by stage (the stage tells which error case a caller reports):
//   Tcp: "TCP connect to {host}:{port}: {error}"
//   Tls: "invalid server name: {host}", the trust configuration's text,
//        "TLS handshake with {host}: {detail}" (detail: the loopback trust text when the
//        loopback verifier refused the certificate, else the handshake error's text),
//        or the pin overlay's refusal.
// No time limit of its own: callers bound it. The stream is closed when the coroutine is
// abandoned or fails.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/account_trust.h"
#include "core/result.h"

namespace orlin::auth {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

enum class TlsConnectStage : std::uint8_t { Tcp, Tls };

struct TlsConnectError {
  TlsConnectStage stage = TlsConnectStage::Tls;
  std::string text;
  bool operator==(const TlsConnectError&) const = default;
};

// A connected, verified stream. The configuration is kept alive with it.
struct TlsConnection {
  TlsClientConfig config;
  std::unique_ptr<TlsStream> stream;
};

// The shared configuration of the public roots (built once; thread-safe).
TlsClientConfig public_client_config();

// The text of a failed handshake on `stream`: the loopback trust detail when there is one,
// otherwise the error's own text.
std::string handshake_failure_detail(const TlsStream& stream, const boost::system::error_code& ec);

boost::asio::awaitable<Result<TlsConnection, TlsConnectError>> connect_tls(std::string host,
                                                                           std::uint16_t port,
                                                                           AccountTrustPtr trust,
                                                                           TrustPurpose purpose);

}  // namespace orlin::auth
