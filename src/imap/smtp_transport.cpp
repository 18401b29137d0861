/*
 * Opens an SMTP connection, secures it as the configured mode demands, and logs in on it.
 * smtp_open_transport connects, checks the TLS settings and returns an SmtpTransport, which
 * smtp_authenticate takes over to read the greeting if still unread, send EHLO and run AUTH. Every
 * network wait goes through step_within, so each step gets a fresh limit instead of a share of one
 * total. Input passes through the line buffer of SmtpConnection, so a stream may change owner only
 * through release_stream, which empties that buffer. Opening errors carry a probe phase; later
 * ones are plain SessionErrors.
 */
#include "imap/smtp_transport.h"

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/codec.h"
#include "auth/proxy.h"
#include "imap/tls_login.h"

namespace orlin::imap {

namespace asio = boost::asio;

namespace {

template <class T>
using SmtpResult = Result<T, SessionError>;

// Runs one network step under the step limit. A socket operation cancelled by the limit ends with its own "operation canceled" error
// rather than not at all, so a step that failed once its deadline had passed is a time-out.
// A step that succeeded is kept whenever it finished.
template <class T, class E>
asio::awaitable<Result<T, E>> step_within(core::Clock& clock, core::Clock::Duration limit,
                                          asio::awaitable<Result<T, E>> step, E timed_out) {
  // Taken before the step starts, so a failure caused by the limit is seen at or after it. With a
  // limit of 30 s and a start at 100, an error seen at 130 becomes the time-out, while one seen at
  // 129 keeps its own text.
  const auto deadline = clock.now() + limit;
  auto outcome = co_await core::with_timeout(clock, limit, std::move(step));
  // Two result layers: an empty outer one means with_timeout gave up on the step, an inner failure
  // is the step's own.
  if (!outcome) co_return fail(std::move(timed_out));
  if (!*outcome && clock.now() >= deadline) co_return fail(std::move(timed_out));
  co_return std::move(*outcome);
}

// Not a coroutine itself: `timing` is read before this returns, so the reference need not outlive
// the call. The clock must, because step_within holds it by reference, and it must not be null
// although SmtpTiming defaults it to that.
template <class T>
asio::awaitable<SmtpResult<T>> within_step(const SmtpTiming& timing,
                                           asio::awaitable<SmtpResult<T>> step) {
  return step_within(*timing.clock, timing.step_limit, std::move(step), smtp_timeout());
}

SessionError unexpected_reply(std::string_view expected, const SmtpReply& reply) {
  return SessionError::remote(
      fmt::format("SMTP unexpected (expected {}): {}", expected, reply.last_line()));
}

// substr clamps to the length of `s`, so a short or empty line such as "22" simply fails to match
// "220".
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A line as quoted in texts: without trailing white space.
std::string quoted_line(std::string_view raw_line) {
  // Borrows add_line for its trimming. It appends one line whatever it returns, so front() exists
  // even for empty input.
  SmtpReply one;
  (void)one.add_line(raw_line);
  return std::move(one.lines.front());
}

// The probe class of a failure while the plaintext exchange before STARTTLS runs.
core::ProbeFailure pre_tls_phase(const SessionError& e) {
  // A time-out is recognised by equality with smtp_timeout(), not by a flag. Other failures here,
  // an overlong reply or invalid UTF-8 included, count as Connect.
  return e == smtp_timeout() ? core::ProbeFailure::Timeout : core::ProbeFailure::Connect;
}

SmtpTransportFailure transport_failure(SessionError e, core::ProbeFailure phase) {
  return SmtpTransportFailure{std::move(e), phase};
}

// The plain-text part of RFC 3207 §4 on a fresh TCP stream: greeting, EHLO, STARTTLS, 220.
// The greeting and the EHLO reply are read by the multi-line rule and not examined
// further; only the answer to STARTTLS decides.
asio::awaitable<Result<TcpSocket, SmtpTransportFailure>> starttls_exchange(
    SmtpTiming timing, TcpSocket socket, std::string ehlo) {
  // The connection takes over the socket, so each early return below also gives the socket up.
  SmtpConnection conn(AnyStream::plain(std::move(socket)), timing);
  SmtpReply reply;
  auto step = co_await smtp_read_reply(conn, reply);
  if (!step) co_return fail(transport_failure(step.error(), pre_tls_phase(step.error())));
  step = co_await smtp_write(conn, "EHLO " + ehlo + "\r\n");
  if (!step) co_return fail(transport_failure(step.error(), pre_tls_phase(step.error())));
  step = co_await smtp_read_reply(conn, reply);
  if (!step) co_return fail(transport_failure(step.error(), pre_tls_phase(step.error())));
  step = co_await smtp_write(conn, "STARTTLS\r\n");
  if (!step) co_return fail(transport_failure(step.error(), pre_tls_phase(step.error())));
  step = co_await smtp_read_reply(conn, reply);
  if (!step) co_return fail(transport_failure(step.error(), pre_tls_phase(step.error())));
  // Tests the last line of a possibly multi-line answer. The plaintext steps themselves worked, so
  // a refusal is classed as Tls and not as Connect.
  if (!starts_with(reply.last_line(), "220")) {
    co_return fail(transport_failure(
        SessionError::remote(fmt::format("SMTP STARTTLS rejected: {}", reply.last_line())),
        core::ProbeFailure::Tls));
  }
  // Anything the server sent after its 220 must not be read as part of the TLS session.
  AnyStream stream = std::move(conn).release_stream();
  // Handed back as a bare socket because secure() builds its own TlsStream around one.
  co_return std::move(stream.socket());
}

// The TLS server name is prepared whatever the security mode, so that an unusable host
// fails alike in every mode (RFC 6066 §3 names hosts, IP literals are checked as such).
Result<void, SessionError> check_tls_server_name(std::string_view host) {
  // A throwaway SSL object that never connects; it exists only so that prepare_client_ssl can try
  // the host. unique_ptr skips its deleter for null, so a failed allocation falls through to the
  // check below.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr,
                                                      &SSL_free);
  if (!ssl || !auth::prepare_client_ssl(ssl.get(), host)) {
    return fail(SessionError::network("invalid dns name"));
  }
  return Result<void, SessionError>();
}

// The TLS handshake and pin check on an open TCP stream, the handshake within the step
// limit. The stream keeps the configuration it was made with alive.
asio::awaitable<Result<AnyStream, SmtpTransportFailure>> secure(SmtpTiming timing,
                                                                 TcpSocket socket,
                                                                 auth::TlsClientConfig tls,
                                                                 std::string host) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), *tls);
  // Must come before the handshake, whose first message already carries the server name.
  if (!auth::prepare_client_ssl(stream->native_handle(), host)) {
    co_return fail(
        transport_failure(SessionError::network("invalid dns name"), core::ProbeFailure::Tls));
  }
  // The lambda captures nothing, so its coroutine depends on no closure. The stream it refers to
  // lives in this frame until the handshake is awaited, and the name is its own copy.
  auto handshake = [](TlsStream& t, std::string name) -> asio::awaitable<SmtpResult<void>> {
    // as_tuple delivers the error code as a value; plain use_awaitable would throw it.
    auto [ec] = co_await t.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(tag_tls_handshake(tls_handshake_err(name, ec, t.native_handle())));
    co_return SmtpResult<void>();
  };
  auto shaken = co_await within_step(timing, handshake(*stream, host));
  if (!shaken) {
    SessionError e = std::move(shaken.error());
    // Tls unless the error says something more exact. The phase is settled before `e` is moved
    // into the failure.
    core::ProbeFailure phase = core::ProbeFailure::Tls;
    if (e == smtp_timeout()) phase = core::ProbeFailure::Timeout;
    if (e.kind == SessionError::Kind::Certificate) phase = core::ProbeFailure::Certificate;
    co_return fail(transport_failure(std::move(e), phase));
  }
  // Runs after the handshake, since the server's key is not known earlier. It awaits nothing and
  // so needs no step limit. A mismatch is reported as Tls, not Certificate.
  auto pins = enforce_tls_pins(host, stream->native_handle());
  if (!pins) co_return fail(transport_failure(std::move(pins.error()), core::ProbeFailure::Tls));
  co_return AnyStream::tls(std::move(stream), std::move(tls));
}

}  // namespace

// The one source of this error: callers compare against it to tell a time-out from other failures,
// and the TCP connect step reuses its text.
SessionError smtp_timeout() { return SessionError::network("SMTP operation timed out"); }

// ---- the buffered connection ----

SmtpConnection::SmtpConnection(AnyStream stream, SmtpTiming timing)
    : stream_(std::move(stream)), timing_(timing) {}

// Callable only on an rvalue because the connection is spent afterwards: its stream has been moved
// out.
AnyStream SmtpConnection::release_stream() && {
  lines_.discard();
  return std::move(stream_);
}

// Serves buffered lines before touching the socket: if "250-A\r\n250 B\r\n" arrives in one read,
// the second call returns without another. One line may also take several reads, and read_line
// puts them all under a single step limit.
asio::awaitable<Result<std::string, SessionError>> SmtpConnection::read_line_unbounded() {
  std::array<std::uint8_t, kSmtpReadBuffer> chunk{};
  for (;;) {
    auto line = lines_.next_line();
    if (!line) co_return fail(std::move(line.error()));
    if (*line) co_return std::move(**line);
    // Reached only when no complete line is left, so whole lines received before the end still
    // come out first. The unfinished remainder follows once, then each further call yields an
    // empty string.
    if (at_end_) co_return lines_.take_rest();
    auto n = co_await stream_.read_some(chunk);
    if (!n) co_return fail(net_err(n.error()));
    // Zero bytes marks the end of the stream. Looping back lets the checks above decide what is
    // still to be returned.
    if (*n == 0) {
      at_end_ = true;
      continue;
    }
    lines_.feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n));
  }
}

asio::awaitable<Result<std::string, SessionError>> SmtpConnection::read_line() {
  auto line = co_await within_step(timing_, read_line_unbounded());
  if (!line) co_return fail(std::move(line.error()));
  // Checked on the whole line, not per chunk, since a multi-byte character may be split between
  // two reads. The trimming in add_line relies on valid UTF-8.
  if (!auth::is_valid_utf8(*line)) {
    co_return fail(SessionError::network("stream did not contain valid UTF-8"));
  }
  co_return std::move(*line);
}

asio::awaitable<Result<void, SessionError>> SmtpConnection::write(std::string_view bytes) {
  // This lambda captures `this`, so the closure must outlive its coroutine; it does, as it stays
  // in this frame until the await below ends. `bytes` is only a view, and the caller must keep its
  // buffer alive just as long.
  auto write_all = [this](std::string_view data) -> asio::awaitable<SmtpResult<void>> {
    auto written = co_await stream_.write_all(data);
    if (!written) co_return fail(net_err(written.error()));
    co_return SmtpResult<void>();
  };
  co_return co_await within_step(timing_, write_all(bytes));
}

asio::awaitable<Result<void, SessionError>> smtp_read_reply(SmtpConnection& conn,
                                                            SmtpReply& reply) {
  // Cleared first, so callers can reuse one SmtpReply for a whole exchange.
  reply = SmtpReply{};
  std::size_t bytes = 0;
  for (;;) {
    auto line = co_await conn.read_line();
    if (!line) co_return fail(std::move(line.error()));
    // Counts raw bytes, line ends included, over all lines of the reply.
    bytes += line->size();
    if (bytes > kSmtpMaxReplyBytes) co_return fail(smtp_reply_too_long(false));
    // "250-SIZE" continues and "250 OK" ends the reply. Ending comes before the line count check,
    // so a reply of exactly kSmtpMaxReplyLines lines passes. An empty line at the end of the
    // stream also ends it, leaving an empty code() that matches no expected one.
    if (reply.add_line(*line)) break;
    if (reply.lines.size() >= kSmtpMaxReplyLines) co_return fail(smtp_reply_too_long(true));
    // A continuation line cut off by the end of the stream: the next read is empty.
  }
  co_return Result<void, SessionError>();
}

asio::awaitable<Result<void, SessionError>> smtp_write(SmtpConnection& conn,
                                                       std::string_view bytes) {
  co_return co_await conn.write(bytes);
}

// ---- opening ----

std::optional<SessionError> smtp_plaintext_refusal(std::string_view host,
                                                   std::optional<std::string_view> allow) {
  // The switch is tested before the host, so without it even a loopback host is refused.
  if (!env_flag_enabled(allow)) {
    return SessionError::remote(
        "plaintext SMTP (SmtpSecurity::None) is disabled; use TLS or STARTTLS, or set "
        "ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP=1 to override");
  }
  if (!auth::account_trust::is_loopback_literal(host)) {
    return SessionError::remote(fmt::format(
        "plaintext SMTP is permitted only to a loopback literal (127.0.0.1, ::1, localhost); "
        "refusing host {}",
        auth::quoted(host)));
  }
  return std::nullopt;
}

asio::awaitable<Result<SmtpTransport, SmtpTransportFailure>> smtp_open_transport(
    SmtpTiming timing, ImapConfig config, auth::AccountTrustPtr trust) {
  // Stands in for a null `trust`. Both it and the by-value `trust` live in this coroutine's frame,
  // so `t` stays valid across every await.
  const auth::AccountTrust empty_trust;
  const auth::AccountTrust& t = trust ? *trust : empty_trust;

  // connect_tcp fails with an IoError, so the time-out needs that type as well; the equality test
  // below then picks the phase.
  const auth::IoError connect_timed_out{auth::IoErrorKind::Other, {}, smtp_timeout().text};
  auto tcp = co_await step_within(
      *timing.clock, timing.step_limit,
      auth::proxy::connect_tcp(config.smtp_host, config.smtp_port, t.proxy), connect_timed_out);
  if (!tcp) {
    const auto phase = tcp.error() == connect_timed_out ? core::ProbeFailure::Timeout
                                                        : core::ProbeFailure::Connect;
    co_return fail(transport_failure(net_err(tcp.error()), phase));
  }
  TcpSocket socket = std::move(*tcp);

  // Prepared whatever the security mode says, so that unusable settings fail alike.
  auto tls = make_account_tls_config(config.smtp_host, t, auth::TrustPurpose::Smtp);
  if (!tls) {
    const auto phase = tls.error().kind == SessionError::Kind::Certificate
                           ? core::ProbeFailure::Certificate
                           : core::ProbeFailure::Tls;
    co_return fail(transport_failure(std::move(tls.error()), phase));
  }
  auto name_ok = check_tls_server_name(config.smtp_host);
  if (!name_ok) co_return fail(transport_failure(std::move(name_ok.error()), core::ProbeFailure::Tls));

  std::string ehlo = ehlo_name(config);

  switch (config.smtp_security) {
    case SmtpSecurity::None: {
      // Read at every opening; the TCP connection is already open and closes with it.
      const std::optional<std::string> allow = env_value(kAllowPlaintextSmtpEnv);
      if (auto refusal = smtp_plaintext_refusal(config.smtp_host, allow)) {
        co_return fail(transport_failure(std::move(*refusal), core::ProbeFailure::Tls));
      }
      co_return SmtpTransport{AnyStream::plain(std::move(socket)), std::move(ehlo), true};
    }
    case SmtpSecurity::Tls: {
      auto stream = co_await secure(timing, std::move(socket), *tls, config.smtp_host);
      if (!stream) co_return fail(std::move(stream.error()));
      co_return SmtpTransport{std::move(*stream), std::move(ehlo), true};
    }
    case SmtpSecurity::StartTls: {
      // `ehlo` is copied, not moved, because EHLO is sent twice: here in plaintext and again by
      // smtp_authenticate once TLS is up.
      auto plain = co_await starttls_exchange(timing, std::move(socket), ehlo);
      if (!plain) co_return fail(std::move(plain.error()));
      auto stream = co_await secure(timing, std::move(*plain), *tls, config.smtp_host);
      if (!stream) co_return fail(std::move(stream.error()));
      co_return SmtpTransport{std::move(*stream), std::move(ehlo), false};
    }
  }
  // Reached only if the setting holds a value outside the three cases.
  co_return fail(transport_failure(SessionError::remote("unknown SMTP security mode"),
                                   core::ProbeFailure::Tls));
}

// ---- greeting and authentication ----

asio::awaitable<Result<SmtpSession, SessionError>> smtp_authenticate(SmtpTiming timing,
                                                                     SmtpTransport transport,
                                                                     ImapConfig config) {
  // Only the stream member is moved out; the name and greeting flag of `transport` are still read
  // below.
  SmtpSession session{SmtpConnection(std::move(transport.stream), timing), {}};
  SmtpConnection& conn = session.conn;
  SmtpReply reply;
  if (transport.greeting_unread) {
    auto read = co_await smtp_read_reply(conn, reply);
    if (!read) co_return fail(std::move(read.error()));
    if (reply.code() != "220") co_return fail(unexpected_reply("220", reply));
  }
  auto step = co_await smtp_write(conn, "EHLO " + transport.ehlo_name + "\r\n");
  if (!step) co_return fail(std::move(step.error()));
  step = co_await smtp_read_reply(conn, reply);
  if (!step) co_return fail(std::move(step.error()));
  if (reply.code() != "250") co_return fail(unexpected_reply("250", reply));
  // Copied because `reply` is overwritten by the AUTH answer.
  session.ehlo_lines = reply.lines;

  const SmtpAuthOffer offer = parse_auth_mechanisms(session.ehlo_lines);
  // LOGIN goes first only when it is the sole known offer. "AUTH PLAIN LOGIN" starts with PLAIN,
  // and so does a reply without any AUTH line.
  if (offer.login && !offer.plain) {
    auto login = co_await smtp_auth_login(conn, config);
    if (!login) co_return fail(std::move(login.error()));
    co_return std::move(session);
  }
  // RFC 4616 §2: an empty authorization identity, then the user name and the password.
  std::string credentials;
  // Pushed as a character, since appending the literal "\0" would add nothing. User "ann" with
  // password "pw" gives 7 bytes: NUL, ann, NUL, pw.
  credentials.push_back('\0');
  credentials += config.username;
  credentials.push_back('\0');
  credentials += config.password;
  step = co_await smtp_write(conn,
                             "AUTH PLAIN " + auth::base64_std_encode(auth::as_bytes(credentials)) +
                                 "\r\n");
  std::fill(credentials.begin(), credentials.end(), '\0');
  if (!step) co_return fail(std::move(step.error()));
  step = co_await smtp_read_reply(conn, reply);
  if (!step) co_return fail(std::move(step.error()));
  if (reply.code() == "235") co_return std::move(session);
  // The server answered but not with 235, so LOGIN is tried on the same connection if offered.
  // Write and read failures have already returned above and never lead here.
  if (offer.login) {
    auto login = co_await smtp_auth_login(conn, config);
    if (!login) co_return fail(std::move(login.error()));
    co_return std::move(session);
  }
  co_return fail(SessionError::auth(fmt::format("SMTP AUTH PLAIN failed: {}", reply.last_line())));
}

asio::awaitable<Result<void, SessionError>> smtp_auth_login(SmtpConnection& conn,
                                                            const ImapConfig& config) {
  // One exchange: the line to send, the prefix its answer must have, and the text that opens the
  // error otherwise. The views point at string literals; only `line` owns its text.
  struct Step {
    std::string line;
    std::string_view want;
    std::string_view refusal;
  };
  // User name and password travel as separate base64 lines, for instance "ann" as "YW5u". An empty
  // value sends a bare line end.
  const Step steps[] = {
      {"AUTH LOGIN\r\n", "334", "SMTP AUTH LOGIN rejected: "},
      {auth::base64_std_encode(auth::as_bytes(config.username)) + "\r\n", "334",
       "SMTP AUTH LOGIN username step rejected: "},
      {auth::base64_std_encode(auth::as_bytes(config.password)) + "\r\n", "235",
       "SMTP AUTH LOGIN failed: "},
  };
  // Stops at the first wrong answer, so the password is not sent unless the user name step got its
  // 334.
  for (const Step& s : steps) {
    auto written = co_await smtp_write(conn, s.line);
    if (!written) co_return fail(std::move(written.error()));
    // One line per step: the challenge after 334 is not examined (RFC 4954 §4).
    auto line = co_await conn.read_line();
    if (!line) co_return fail(std::move(line.error()));
    if (!starts_with(*line, s.want)) {
      co_return fail(SessionError::auth(fmt::format("{}{}", s.refusal, quoted_line(*line))));
    }
  }
  co_return Result<void, SessionError>();
}

}  // namespace orlin::imap
