/*
 * Opens the connection an IMAP session runs on: straight into TLS, upgraded by STARTTLS, or in
 * plain text where an environment flag allows it. open_imap_stream builds the TLS settings,
 * connects over TCP with the account's proxy settings and then, for the TLS modes, hands the
 * socket to secure_stream at once or after the STARTTLS exchange. secure_stream does the handshake
 * and the pin check, and returns a stream only if both succeed. Each network step runs under its
 * own kPhaseLimit, and failures come back as SessionError values whose kind tells certificate
 * trouble from network trouble.
 */
#include "imap/tls_login.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "auth/tls_pin.h"
#include "auth/tls_roots.h"
#include "core/text.h"

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct CertFailure {
  std::string name;
  std::string explanation;
};

// Pairs a short name with a sentence for the user; tls_handshake_err joins them, for example as
// "... has expired (invalid peer certificate: Expired)".
CertFailure describe(long verify_result, std::string_view host) {
  const std::string h(host);
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {"Expired", "the certificate " + h + " presented has expired"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {"NotValidYet", "the certificate " + h + " presented is not valid yet"};
    case X509_V_ERR_CERT_REVOKED:
      return {"Revoked", "the certificate " + h + " presented has been revoked"};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {"UnknownIssuer", h + " presented a certificate that was not issued by an authority "
                                   "Orlin Mail recognises — it may be self-signed or issued by a "
                                   "private CA"};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return {"NotValidForName", "the certificate " + h +
                                     " presented is for a different server name — check the server "
                                     "name is exactly the one your provider gives"};
    default:
      // Other codes keep OpenSSL's own text in the name, so that the cause is not lost.
      return {std::string("Other(") + X509_verify_cert_error_string(verify_result) + ")",
              "the certificate " + h + " presented failed verification"};
  }
}

// Reads one line (through LF) from a plaintext socket; `buffer` keeps what came after it.
asio::awaitable<Result<std::string, SessionError>> read_line(TcpSocket& s, std::string& buffer) {
  for (;;) {
    // Looks in the buffer before reading, so a line that arrived along with the previous one is
    // returned without waiting for the socket.
    const auto lf = buffer.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer.substr(0, lf + 1);
      buffer.erase(0, lf + 1);
      co_return line;
    }
    char chunk[1024];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
    co_await unwind_if_cancelled(ec);
    // At end of stream the remainder counts as a line, without LF and possibly empty; a caller
    // therefore sees a closed connection as short text and not as an error.
    if (ec == asio::error::eof) {
      std::string line;
      line.swap(buffer);
      co_return line;
    }
    if (ec) co_return fail(SessionError::network(ec.message()));
    buffer.append(chunk, n);
  }
}

// An operation the phase limit cancels may come back with its own "Operation canceled"
// failure rather than not at all: a failure that came back once the deadline had passed is
// the time-out.
template <class T>
asio::awaitable<Result<T, SessionError>> within_phase(core::Clock& clock,
                                                      asio::awaitable<Result<T, SessionError>> op) {
  const auto deadline = clock.now() + kPhaseLimit;
  auto r = co_await core::with_timeout(clock, kPhaseLimit, std::move(op));
  // r is empty when the limit struck and otherwise holds the operation's own result. The clock is
  // consulted for failures only: a success that arrives late is kept.
  if (!r || (!*r && clock.now() >= deadline)) co_return fail(imap_timeout_err());
  co_return std::move(*r);
}

}  // namespace

Result<auth::TlsClientConfig, SessionError> make_account_tls_config(std::string_view host,
                                                                    const auth::AccountTrust& trust,
                                                                    auth::TrustPurpose purpose) {
  // With an empty trust and a host that is not a loopback literal the trust layer gives the
  // plain public-root configuration, so one call covers both cases.
  auto config = auth::AccountTrust::client_config(trust, host, purpose, auth::RootStore::public_roots());
  if (!config) {
    return fail(SessionError::certificate("this account's certificate settings cannot be used: " +
                                          config.error()));
  }
  return std::move(*config);
}

// Looks for the most specific cause first: the loopback trust detail, then OpenSSL's verify
// result, then the bare error text. OpenSSL reports X509_V_OK also when the peer sent no
// certificate, so a connection dropped early ends as a network error. A null ssl goes straight to
// that last case.
SessionError tls_handshake_err(std::string_view host, const boost::system::error_code& ec,
                               const SSL* ssl) {
  if (ssl != nullptr) {
    if (auto detail = auth::account_trust::loopback_trust_detail(ssl)) {
      return SessionError::certificate(*detail);
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      const CertFailure f = describe(verify, host);
      return SessionError::certificate(f.explanation + " (invalid peer certificate: " + f.name + ")");
    }
  }
  return SessionError::network(ec.message());
}

// Only network errors get the prefix, and only once, so tagging an error twice changes nothing;
// certificate errors pass unchanged.
SessionError tag_tls_handshake(SessionError error) {
  static constexpr std::string_view kPrefix = "tls handshake failed: ";
  if (error.kind == SessionError::Kind::Network && !error.text.starts_with(kPrefix)) {
    error.text = std::string(kPrefix) + error.text;
  }
  return error;
}

// Needs a finished handshake, since the chain it passes on is read from ssl; a null ssl passes an
// empty chain. The host goes in as ASCII lower case, so spellings that differ only in case give
// the same lookup. A failed check is an auth error, not a certificate one.
Result<void, SessionError> enforce_tls_pins(std::string_view host, const SSL* ssl) {
  const auto chain = ssl != nullptr ? auth::verified_chain_der(ssl) : std::vector<auth::Der>{};
  auto ok = auth::tls_pin::verify_host_pins(core::ascii_lower(host), chain);
  if (!ok) return fail(SessionError::auth(ok.error()));
  return {};
}

// trust and clock are references held across suspension, so the caller must keep both alive until
// this finishes; host is held by value in the coroutine.
asio::awaitable<Result<TcpSocket, SessionError>> tcp_connect_via(std::string host,
                                                                 std::uint16_t port,
                                                                 const auth::AccountTrust& trust,
                                                                 core::Clock& clock) {
  const auto deadline = clock.now() + kPhaseLimit;
  auto connected = co_await core::with_timeout(clock, kPhaseLimit,
                                               auth::proxy::connect_tcp(host, port, trust.proxy));
  // The result has two layers: the outer is empty on a time-out, the inner holds the socket or the
  // connect error. As in within_phase, an error at or past the deadline is also reported as the
  // time-out.
  if (!connected || (!*connected && clock.now() >= deadline)) co_return fail(imap_timeout_err());
  if (!*connected) co_return fail(net_err(connected->error()));
  co_return std::move(**connected);
}

asio::awaitable<Result<AnyStream, SessionError>> secure_stream(TcpSocket socket, std::string host,
                                                               auth::TlsClientConfig config,
                                                               core::Clock& clock) {
  auto tls = std::make_unique<TlsStream>(std::move(socket), *config);
  if (auto named = auth::prepare_client_ssl(tls->native_handle(), host); !named) {
    co_return fail(SessionError::network(named.error()));
  }
  const auto deadline = clock.now() + kPhaseLimit;
  auto shaken = co_await core::with_timeout(
      clock, kPhaseLimit,
      [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await t.async_handshake(asio::ssl::stream_base::client, kTuple);
        co_await unwind_if_cancelled(ec);
        co_return ec;
      }(*tls));
  if (!shaken || (*shaken && clock.now() >= deadline)) co_return fail(imap_timeout_err());
  if (*shaken) co_return fail(tag_tls_handshake(tls_handshake_err(host, *shaken, tls->native_handle())));
  // Runs after the handshake because only then is there a chain to compare; on a mismatch the
  // stream is destroyed here and never reaches the caller.
  if (auto pinned = enforce_tls_pins(host, tls->native_handle()); !pinned) {
    co_return fail(std::move(pinned).error());
  }
  co_return AnyStream::tls(std::move(tls), std::move(config));
}

asio::awaitable<Result<AnyStream, SessionError>> open_imap_stream(const ImapConfig& config,
                                                                  const auth::AccountTrust& trust,
                                                                  core::Clock& clock) {
  // Built before connecting, whatever the security mode, so unusable certificate settings fail
  // before a connection is attempted.
  auto tls_config = make_account_tls_config(config.host, trust, auth::TrustPurpose::Imap);
  if (!tls_config) co_return fail(std::move(tls_config).error());
  auto socket = co_await tcp_connect_via(config.host, config.port, trust, clock);
  if (!socket) co_return fail(std::move(socket).error());

  switch (config.security) {
    case ImapSecurity::Tls:
      co_return co_await secure_stream(std::move(*socket), config.host, std::move(*tls_config), clock);
    case ImapSecurity::None: {
      if (!env_flag_enabled(env_value(kAllowPlaintextImapEnv))) {
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return fail(SessionError::remote(
            "plaintext IMAP (ImapSecurity::None) is disabled; use TLS or STARTTLS, or set "
            "ORLIN_MAIL_ALLOW_PLAINTEXT_IMAP=1 to override"));
      }
      co_return AnyStream::plain(std::move(*socket));
    }
    case ImapSecurity::StartTls:
      break;
  }

  // RFC 3501 §6.2.1 STARTTLS. A server already speaking TLS starts with a record header
  // (types 20-23), which is refused before anything is written.
  TcpSocket& s = *socket;
  // Peeking leaves the byte in the socket, so read_line below still gets the whole greeting.
  auto peeked = co_await within_phase<std::size_t>(
      clock, [](TcpSocket& sock) -> asio::awaitable<Result<std::size_t, SessionError>> {
        unsigned char first = 0;
        auto [ec, n] = co_await sock.async_receive(asio::buffer(&first, 1),
                                                   asio::socket_base::message_peek, kTuple);
        co_await unwind_if_cancelled(ec);
        if (ec && ec != asio::error::eof) co_return fail(SessionError::network(ec.message()));
        // The byte is returned plus one so that 0 can mean that the peer closed without sending
        // anything.
        co_return n == 1 ? static_cast<std::size_t>(first) + 1 : std::size_t{0};
      }(s));
  if (!peeked) co_return fail(std::move(peeked).error());
  // Clearing the low two bits leaves 0x14 for 20 to 23: a first byte of 22 arrives as 23, and 22 &
  // 0xFC is 20, a match. The "*" that opens an IMAP greeting is 42, gives 40 and passes.
  if (*peeked > 0 && ((*peeked - 1) & 0xFC) == 0x14) {
    co_return fail(SessionError::network(
        "tls handshake failed: STARTTLS was spoken to a port that is already speaking TLS (" +
        config.host + ")"));
  }
  // Shared by both read_line calls, so bytes that arrive with the greeting are still there when
  // the answer is read.
  std::string buffered;
  auto greeting = co_await within_phase<std::string>(clock, read_line(s, buffered));
  if (!greeting) co_return fail(std::move(greeting).error());
  auto wrote = co_await within_phase<std::size_t>(
      clock, [](TcpSocket& sock) -> asio::awaitable<Result<std::size_t, SessionError>> {
        static constexpr std::string_view kLine = "A001 STARTTLS\r\n";
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kLine), kTuple);
        co_await unwind_if_cancelled(ec);
        if (ec) co_return fail(SessionError::network(ec.message()));
        co_return n;
      }(s));
  if (!wrote) co_return fail(std::move(wrote).error());
  auto answer = co_await within_phase<std::string>(clock, read_line(s, buffered));
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->find("OK") == std::string::npos) {
    co_return fail(SessionError::network("tls handshake failed: STARTTLS rejected: " + *answer));
  }
  // Bytes that came after the answer are discarded (RFC 3207 §4.2 reasoning applies: nothing
  // from before the handshake may be trusted).
  co_return co_await secure_stream(std::move(*socket), config.host, std::move(*tls_config), clock);
}

}  // namespace orlin::imap
