#pragma once
// SMTP submission of one message and the probe of the account's SMTP settings, each on a
// connection of its own (smtp_transport.h), never the IMAP connection or its lock.
//
// Submission (RFC 5321 §3.3): the envelope comes from the message's own headers, Bcc lines
// are removed from the data, recipients the server refuses while others are accepted are
// listed in the result. A failure says whether the message may nevertheless have been
// delivered (`maybe_delivered`): true once the line that ends the message data began to be
// written and no definite answer came back, including a connection the server closed in an
// orderly way before answering. The caller must then never submit the message again by
// itself and must report the send as uncertain ("[send-uncertain]"), journaled or not.
// Envelope addresses that would change the command they are written into (CR, LF, "<",
// ">", other control characters) are refused before any connection is made.
//
// Nothing is retried and no RSET is sent; the connection is closed on the way out.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/account_trust.h"
#include "core/provider/provider.h"
#include "core/result.h"
#include "imap/config.h"
#include "imap/session_error.h"
#include "imap/smtp_transport.h"

namespace orlin::imap {

// An accepted submission.
struct SmtpAccepted {
  // One entry per recipient refused while another was accepted, in envelope order: the
  // address + ": " + the last line of the server's reply, trimmed.
  std::vector<std::string> rejected;
  bool operator==(const SmtpAccepted&) const = default;
};

// A failed submission.
struct SmtpSubmitError {
  SessionError error;
  bool maybe_delivered = false;
  bool operator==(const SmtpSubmitError&) const = default;
};

// Submits `raw` with the account's settings and trust, every step within the step limit.
boost::asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> smtp_submit_with_timeout(
    SmtpTiming timing, ImapConfig config, auth::AccountTrustPtr trust, std::string raw);

// The whole probe's limit: every step has its own, but a server that answers each step just
// in time must not hold an account test open for long.
inline constexpr auto kSmtpProbeLimit = std::chrono::seconds{120};

// Opens, secures, greets and authenticates, then says QUIT; sends no mail. Never fails:
// a failure is the failed outcome with the phase it happened in. The whole probe ends
// within kSmtpProbeLimit ("SMTP operation timed out", class timeout).
boost::asio::awaitable<core::SubmissionProbe> smtp_probe_with_timeout(
    SmtpTiming timing, ImapConfig config, auth::AccountTrustPtr trust);

// The SMTP half of the session's operations, as the mail backend calls them: a fresh
// connection per call, the step limit of 30 s, never the IMAP connection or its lock.
// Thread-safe: calls share nothing but the read-only settings.
class SmtpSubmission {
 public:
  virtual ~SmtpSubmission() = default;
  virtual boost::asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> smtp_submit(
      std::string raw) = 0;
  virtual boost::asio::awaitable<core::SubmissionProbe> smtp_probe() = 0;
};

// Submission with one account's settings and trust (those of its IMAP session: SMTP
// authenticates with the incoming server's user name and password).
class AccountSmtp final : public SmtpSubmission {
 public:
  // `clock` must outlive the object.
  AccountSmtp(ImapConfig config, auth::AccountTrustPtr trust, core::Clock& clock)
      : config_(std::move(config)), trust_(std::move(trust)), clock_(&clock) {}

  boost::asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> smtp_submit(
      std::string raw) override;
  boost::asio::awaitable<core::SubmissionProbe> smtp_probe() override;

 private:
  ImapConfig config_;
  auth::AccountTrustPtr trust_;
  core::Clock* clock_;
};

// The probe class of a greeting or authentication failure, by kind: Auth -> auth; Network
// -> timeout for "SMTP operation timed out", else connect; Remote and NotFound ->
// protocol; Certificate -> certificate.
core::ProbeFailure probe_class(const SessionError& e);

}  // namespace orlin::imap
