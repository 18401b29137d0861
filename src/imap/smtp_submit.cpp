/*
 * Submits one message over a fresh SMTP connection, or only tries the login, and sorts failures by
 * what the caller may conclude from them. Both paths open the transport and then authenticate; the
 * probe then says QUIT, while submission goes on through MAIL FROM, RCPT TO, DATA, the body and
 * the closing dot. Submission errors are built by `refused` or `uncertain`, and the closing dot is
 * the dividing line: before it, or after a definite answer, the message was refused. `AccountSmtp`
 * runs both paths with its stored settings.
 */
#include "imap/smtp_submit.h"

#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace orlin::imap {

namespace asio = boost::asio;

namespace {

using SubmitResult = Result<SmtpAccepted, SmtpSubmitError>;

std::unexpected<SmtpSubmitError> refused(SessionError e) {
  return fail(SmtpSubmitError{std::move(e), false});
}

std::unexpected<SmtpSubmitError> uncertain(SessionError e) {
  return fail(SmtpSubmitError{std::move(e), true});
}

// Quotes only the last line of the reply, code included, as in "SMTP unexpected (expected 354):
// 554 no".
SessionError unexpected_reply(std::string_view expected, const SmtpReply& reply) {
  return SessionError::remote(
      fmt::format("SMTP unexpected (expected {}): {}", expected, reply.last_line()));
}

// Writes one command and reads its reply.
asio::awaitable<Result<void, SessionError>> command(SmtpConnection& conn, std::string line,
                                                    SmtpReply& reply) {
  // An error means the write or the read failed. A reply such as 550 still counts as success here,
  // so callers must check `reply.code()` themselves. `line` has to bring its own CRLF.
  auto written = co_await smtp_write(conn, line);
  if (!written) co_return fail(std::move(written.error()));
  co_return co_await smtp_read_reply(conn, reply);
}

}  // namespace

core::ProbeFailure probe_class(const SessionError& e) {
  switch (e.kind) {
    case SessionError::Kind::Auth:
      return core::ProbeFailure::Auth;
    case SessionError::Kind::Network:
      // A timeout has no kind of its own. It is recognised by comparing the whole error with
      // `smtp_timeout()`, so one whose text was altered would be classed as Connect.
      return e == smtp_timeout() ? core::ProbeFailure::Timeout : core::ProbeFailure::Connect;
    case SessionError::Kind::Remote:
    case SessionError::Kind::NotFound:
      return core::ProbeFailure::Protocol;
    case SessionError::Kind::Certificate:
      return core::ProbeFailure::Certificate;
  }
  return core::ProbeFailure::Protocol;
}

asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> smtp_submit_with_timeout(
    SmtpTiming timing, ImapConfig config, auth::AccountTrustPtr trust, std::string raw) {
  // Everything that can refuse the message without the server comes first: no connection
  // is made for a message that cannot be sent.
  auto envelope = parse_smtp_envelope(raw);
  if (!envelope) co_return refused(std::move(envelope.error()));
  if (envelope->recipients.empty()) {
    co_return refused(SessionError::remote("no recipients in message"));
  }
  if (!is_safe_envelope_address(envelope->sender)) {
    co_return refused(unsafe_envelope_address(envelope->sender));
  }
  // Checking every recipient before connecting means one bad address refuses the whole message,
  // with none of it sent.
  for (const std::string& r : envelope->recipients) {
    if (!is_safe_envelope_address(r)) co_return refused(unsafe_envelope_address(r));
  }
  // Stripping comes after the envelope was read from `raw`, so Bcc recipients still get their RCPT
  // TO.
  const std::string data = strip_bcc_header(raw);

  auto transport = co_await smtp_open_transport(timing, config, std::move(trust));
  if (!transport) co_return refused(std::move(transport.error().error));
  auto session = co_await smtp_authenticate(timing, std::move(*transport), config);
  if (!session) co_return refused(std::move(session.error()));
  SmtpConnection& conn = session->conn;

  // RFC 1870 §4: SIZE 0 means no fixed limit.
  const auto limit = parse_ehlo_size(session->ehlo_lines);
  // The limit is inclusive: with SIZE 1000, data of 1000 bytes passes and 1001 is refused. The
  // size is taken before dots are doubled.
  if (limit && *limit != 0 && data.size() > *limit) {
    co_return refused(SessionError::remote(
        fmt::format("message size {} exceeds advertised SIZE {}", data.size(), *limit)));
  }

  SmtpReply reply;
  auto step = co_await command(conn, "MAIL FROM:<" + envelope->sender + ">\r\n", reply);
  if (!step) co_return refused(std::move(step.error()));
  if (reply.code() != "250") co_return refused(unexpected_reply("250", reply));

  SmtpAccepted accepted;
  bool any_accepted = false;
  for (const std::string& recipient : envelope->recipients) {
    step = co_await command(conn, "RCPT TO:<" + recipient + ">\r\n", reply);
    if (!step) co_return refused(std::move(step.error()));
    // 251 means the server will forward the mail, so it counts as accepted. Any other code,
    // temporary or permanent, only lists this recipient and the loop goes on.
    if (reply.code() == "250" || reply.code() == "251") {
      any_accepted = true;
    } else {
      accepted.rejected.push_back(
          fmt::format("{}: {}", recipient, core::trim_white_space(reply.last_line())));
    }
  }
  if (!any_accepted) {
    std::string joined;
    for (const std::string& entry : accepted.rejected) {
      if (!joined.empty()) joined += "; ";
      joined += entry;
    }
    co_return refused(SessionError::network("all recipients rejected before DATA: " + joined));
  }

  step = co_await command(conn, "DATA\r\n", reply);
  if (!step) co_return refused(std::move(step.error()));
  if (reply.code() != "354") co_return refused(unexpected_reply("354", reply));

  // The body is written apart from the closing dot, so a failure here is a plain refusal: the
  // server has not seen the end of the message. The text must end in CRLF for the dot to stand on
  // its own line.
  step = co_await smtp_write(conn, dot_stuff(data));
  if (!step) co_return refused(std::move(step.error()));

  // From here on the server may have the whole message: any failure to learn its answer
  // leaves the outcome open.
  step = co_await smtp_write(conn, ".\r\n");
  if (!step) co_return uncertain(std::move(step.error()));
  step = co_await smtp_read_reply(conn, reply);
  if (!step) co_return uncertain(std::move(step.error()));
  // A 250 still counts as success if the server closes right after it.
  if (conn.at_end() && reply.code() != "250") {
    // The stream ended before a reply line came in whole: the server went away without
    // answering (or mid-answer). That is no refusal; it may well have accepted the message.
    co_return uncertain(SessionError::network(
        "the SMTP server closed the connection before answering the end of the message data"));
  }
  if (reply.code() != "250") co_return refused(unexpected_reply("250", reply));

  // The reply to QUIT is not awaited; a failure to write it changes nothing.
  (void)co_await smtp_write(conn, "QUIT\r\n");
  co_return std::move(accepted);
}

namespace {

asio::awaitable<core::SubmissionProbe> probe_steps(SmtpTiming timing, ImapConfig config,
                                                   auth::AccountTrustPtr trust) {
  auto transport = co_await smtp_open_transport(timing, config, std::move(trust));
  if (!transport) {
    co_return core::submission_probe::Failed{std::move(transport.error().error.text),
                                             transport.error().phase};
  }
  auto session = co_await smtp_authenticate(timing, std::move(*transport), config);
  if (!session) {
    // Classified before the text is moved out: `probe_class` compares the whole error, and a
    // timeout with its text gone would come out as Connect.
    const core::ProbeFailure kind = probe_class(session.error());
    co_return core::submission_probe::Failed{std::move(session.error().text), kind};
  }
  (void)co_await smtp_write(session->conn, "QUIT\r\n");
  co_return core::submission_probe::Ok{};
}

}  // namespace

asio::awaitable<core::SubmissionProbe> smtp_probe_with_timeout(SmtpTiming timing,
                                                               ImapConfig config,
                                                               auth::AccountTrustPtr trust) {
  // Step limits alone would add up: four steps of almost 30 s each already come close to this
  // limit of 120 s.
  auto probed = co_await core::with_timeout(*timing.clock, kSmtpProbeLimit,
                                            probe_steps(timing, std::move(config), std::move(trust)));
  if (!probed) {
    co_return core::submission_probe::Failed{smtp_timeout().text, core::ProbeFailure::Timeout};
  }
  co_return std::move(*probed);
}

// The settings are copied into the inner coroutine, so calls do not share them. The body reads the
// members only once awaited, so the object must still exist then.
asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> AccountSmtp::smtp_submit(std::string raw) {
  co_return co_await smtp_submit_with_timeout(SmtpTiming{clock_, kSmtpStepLimit}, config_, trust_,
                                              std::move(raw));
}

asio::awaitable<core::SubmissionProbe> AccountSmtp::smtp_probe() {
  co_return co_await smtp_probe_with_timeout(SmtpTiming{clock_, kSmtpStepLimit}, config_, trust_);
}

}  // namespace orlin::imap
