#pragma once
// The one error of every IMAP and SMTP session operation, and the rules that turn transport,
// protocol-client and parser failures into it.
//
// Kinds and what the backend makes of them (case for case into core::ProviderError):
//   Auth         login refused, no live connection, a failed public-key pin check
//   Network      connect/TLS/I/O failures, time limits, BYE, end of stream, unreadable
//                responses; the operation discards the connection
//   Remote       NO or BAD from the server, refusals decided by the session
//   NotFound     a UID that no longer exists
//   Certificate  unusable certificate settings, a certificate that fails verification
// Plain value; copied freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/io_error.h"
#include "core/provider/error.h"

namespace orlin::imap {

struct SessionError {
  enum class Kind : std::uint8_t { Auth, Network, Remote, NotFound, Certificate };
  Kind kind = Kind::Network;
  std::string text;

  static SessionError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
  static SessionError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static SessionError remote(std::string t) { return {Kind::Remote, std::move(t)}; }
  static SessionError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static SessionError certificate(std::string t) { return {Kind::Certificate, std::move(t)}; }

  bool operator==(const SessionError&) const = default;
};

// "Auth", "Network", ... for diagnostics and test output.
std::string_view kind_name(SessionError::Kind kind);

// The provider error of the same case with the same text.
core::ProviderError to_provider_error(const SessionError& e);

// The failure of the IMAP protocol client itself (sending, reading, run-and-check-OK).
struct ClientError {
  enum class Kind : std::uint8_t {
    Io,              // transport failure; detail is the I/O error's text
    ConnectionLost,  // the stream ended where a response was due
    Parse,           // a response the parser cannot read; detail is the parser's text
    No,              // tagged NO; detail is the rendered code and text
    Bad,             // tagged BAD; likewise
    Validate,        // an argument refused before sending; detail is the reason
    Append,          // APPEND not accepted
  };
  Kind kind = Kind::Io;
  std::string detail;
  // The response code of a NO or BAD, upper-cased atom only (e.g. "AUTHENTICATIONFAILED").
  std::optional<std::string> code;
  // Io only: the transport error was a time-out.
  bool timed_out = false;

  // "io: ...", "connection lost", "parse: ...", "no response: ...", "bad response: ...",
  // "validate: ...", "could not append mail to mailbox".
  std::string text() const;

  bool operator==(const ClientError&) const = default;
};

// The "validate: invalid character in input: 'c'" refusal of an argument holding CR or LF.
ClientError invalid_input_char(char c);

// A client error as a session error. Transport failures are Network ("io: ..." text,
// "connection lost", "IMAP response stream out of sync: parse: ..."). A NO or BAD is Auth
// when its response code is an authentication one (RFC 5530 AUTHENTICATIONFAILED,
// AUTHORIZATIONFAILED, EXPIRED, PRIVACYREQUIRED) or, without a response code, when its text
// mentions "auth"/"AUTH"; any other refusal is Remote, so a server outage reported as
// NO [UNAVAILABLE] is not mistaken for bad credentials.
SessionError imap_err(const ClientError& e);

// Network with the I/O error's text.
SessionError net_err(const auth::IoError& e);

// Network "IMAP operation timed out": a login phase that ran out of time.
SessionError imap_timeout_err();

// Auth "not connected — call login() first".
SessionError not_connected();

// NotFound "uid {uid} body not found": a body fetch the server answered without that message
// (expunged or never there).
SessionError body_not_found(std::uint32_t uid);

// Network "the server sent a malformed {verb} response that the IMAP parser cannot read
// (parser panic: {payload}); the connection was dropped", with a leading "UID " dropped
// from the verb.
SessionError malformed_response(std::string_view verb, std::string_view payload);

// The verb of a command in error texts: the first word upper-cased, or "UID " followed by
// the second word upper-cased when the first is "uid" in any case.
std::string imap_verb(std::string_view command);

// The uncertain-outcome text of a mutation whose connection failed while it was in flight.
SessionError in_flight_failure(std::string_view verb, const SessionError& cause);

}  // namespace orlin::imap
