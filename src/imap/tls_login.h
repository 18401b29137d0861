#pragma once
// Opening an account's connection: TCP (directly or through the account's proxy), TLS from
// the first byte or after STARTTLS (or, only when the environment allows it, none), the
// account's certificate trust and public-key pins. Each phase has its own 30 s limit on the
// session's clock; running out gives "IMAP operation timed out".
//
// The TLS helpers are shared by the SMTP connection, which passes TrustPurpose::Smtp.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "auth/account_trust.h"
#include "core/result.h"
#include "core/runtime.h"
#include "imap/config.h"
#include "imap/session_error.h"
#include "imap/stream.h"

namespace orlin::imap {

inline constexpr auto kPhaseLimit = std::chrono::seconds{30};

// The TLS configuration of a connection to `host`, or Certificate "this account's
// certificate settings cannot be used: " + the refusal.
Result<auth::TlsClientConfig, SessionError> make_account_tls_config(std::string_view host,
                                                                    const auth::AccountTrust& trust,
                                                                    auth::TrustPurpose purpose);

// A failed handshake as a session error: a loopback certificate not yet confirmed (or not
// the confirmed one) gives the trust layer's text; other certificate failures an explanation
// naming the host followed by "(invalid peer certificate: {name})", both Certificate; every
// other failure Network with the error's text.
SessionError tls_handshake_err(std::string_view host, const boost::system::error_code& ec,
                               const SSL* ssl);

// Network errors get the "tls handshake failed: " prefix (once).
SessionError tag_tls_handshake(SessionError error);

// Auth with the pin check's refusal text when the presented chain fails `host`'s pins.
Result<void, SessionError> enforce_tls_pins(std::string_view host, const SSL* ssl);

// TCP to (host, port) within the phase limit, through the trust's proxy when it has one.
boost::asio::awaitable<Result<TcpSocket, SessionError>> tcp_connect_via(
    std::string host, std::uint16_t port, const auth::AccountTrust& trust, core::Clock& clock);

// TLS over a connected socket: server name, handshake within the phase limit, pins.
boost::asio::awaitable<Result<AnyStream, SessionError>> secure_stream(TcpSocket socket,
                                                                      std::string host,
                                                                      auth::TlsClientConfig config,
                                                                      core::Clock& clock);

// The IMAP stream of a login, secured as `config.security` says (steps before LOGIN).
boost::asio::awaitable<Result<AnyStream, SessionError>> open_imap_stream(
    const ImapConfig& config, const auth::AccountTrust& trust, core::Clock& clock);

}  // namespace orlin::imap
