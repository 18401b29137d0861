#pragma once
// The SMTP connection of one submission or probe (RFC 5321): opening and securing it (TLS
// from the first byte, STARTTLS per RFC 3207, or plaintext to a loopback host only),
// reading replies and writing commands, greeting and authentication (RFC 4954 with PLAIN,
// RFC 4616, or LOGIN).
//
// Every network step (the TCP connection, a TLS handshake, the write of one command or of
// the message data, the read of one reply line) must finish within the step limit, counted
// from the start of that step; a server that keeps answering in time keeps the exchange
// going. Running out of time is Network "SMTP operation timed out"; an I/O failure is
// Network with the error's own text. Time comes from a core::Clock, so tests use a manual
// one.
//
// A connection belongs to the one call that opened it: nothing is shared, cached or reused,
// and nothing here takes the IMAP connection lock. All coroutines must be awaited from a
// serialised task (a spawned task or a single-threaded context).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/account_trust.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "core/runtime.h"
#include "imap/config.h"
#include "imap/session_error.h"
#include "imap/smtp_wire.h"
#include "imap/stream.h"

namespace orlin::imap {

// The time every single SMTP step is allowed.
inline constexpr auto kSmtpStepLimit = std::chrono::seconds{30};

// How much is read from the socket at a time.
inline constexpr std::size_t kSmtpReadBuffer = 8192;

// The per-step clock and limit of one SMTP exchange.
struct SmtpTiming {
  core::Clock* clock = nullptr;
  core::Clock::Duration step_limit = kSmtpStepLimit;
};

// Network "SMTP operation timed out".
SessionError smtp_timeout();

// A stream read line by line through a buffer. Lines must be valid UTF-8 and at most
// kSmtpMaxReplyLine bytes long.
class SmtpConnection {
 public:
  SmtpConnection(AnyStream stream, SmtpTiming timing);

  // One line up to and including its "\n", within the step limit. At an orderly end of the
  // stream: what is left (possibly empty), and `at_end()` turns true.
  boost::asio::awaitable<Result<std::string, SessionError>> read_line();
  // All of `bytes` within the step limit.
  boost::asio::awaitable<Result<void, SessionError>> write(std::string_view bytes);

  bool at_end() const { return at_end_; }
  const SmtpTiming& timing() const { return timing_; }
  AnyStream& stream() { return stream_; }
  // The stream without the buffer; bytes still buffered are thrown away (RFC 3207 §4.2).
  AnyStream release_stream() &&;

 private:
  boost::asio::awaitable<Result<std::string, SessionError>> read_line_unbounded();

  AnyStream stream_;
  SmtpTiming timing_;
  SmtpLineSplitter lines_;
  bool at_end_ = false;
};

// Reads one reply by the multi-line rule into `reply` (whose lines are replaced).
boost::asio::awaitable<Result<void, SessionError>> smtp_read_reply(SmtpConnection& conn,
                                                                   SmtpReply& reply);

// Writes all bytes within the step limit.
boost::asio::awaitable<Result<void, SessionError>> smtp_write(SmtpConnection& conn,
                                                              std::string_view bytes);

// A failure to open the transport, with the phase it failed in, for the probe.
struct SmtpTransportFailure {
  SessionError error;
  core::ProbeFailure phase = core::ProbeFailure::Connect;
  bool operator==(const SmtpTransportFailure&) const = default;
};

// An opened (and, but for loopback plaintext, secured) transport.
struct SmtpTransport {
  AnyStream stream;
  std::string ehlo_name;
  // True for Tls and None; false after STARTTLS, where the server greets no second time.
  bool greeting_unread = true;
};

// Why plaintext SMTP to `host` is refused, or none: `allow` is the value of
// ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP (none when unset). Only "1" or "true" in any letter case
// allows it, and then only to a loopback literal, so a password never crosses a network
// in the clear. Both refusals are Remote.
std::optional<SessionError> smtp_plaintext_refusal(std::string_view host,
                                                   std::optional<std::string_view> allow);

// TCP (through the account's proxy when it has one), then by `smtp_security`: a TLS
// handshake with the account's trust and the key-pin check; or the plaintext greeting,
// EHLO, STARTTLS and "220" (each reply read whole, so a multi-line greeting is allowed as
// RFC 5321 §4.2 allows it; plaintext left in the buffer is thrown away), then the same
// handshake; or, only when
// ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP is "1" or "true" (any case) and the host is a loopback
// literal, the plain stream.
boost::asio::awaitable<Result<SmtpTransport, SmtpTransportFailure>> smtp_open_transport(
    SmtpTiming timing, ImapConfig config, auth::AccountTrustPtr trust);

// A greeted, authenticated connection and the lines of its EHLO reply.
struct SmtpSession {
  SmtpConnection conn;
  std::vector<std::string> ehlo_lines;
};

// Greeting "220" (when unread), "EHLO" answered "250", then AUTH PLAIN, or AUTH LOGIN when
// only LOGIN is offered or PLAIN was refused and LOGIN is offered. Authentication always
// runs, even when the EHLO reply offers no mechanism.
boost::asio::awaitable<Result<SmtpSession, SessionError>> smtp_authenticate(
    SmtpTiming timing, SmtpTransport transport, ImapConfig config);

// The three steps of AUTH LOGIN, each one line written and exactly one line read.
boost::asio::awaitable<Result<void, SessionError>> smtp_auth_login(SmtpConnection& conn,
                                                                   const ImapConfig& config);

}  // namespace orlin::imap
