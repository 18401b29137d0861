/*
 * Classifies failures of the IMAP client, the transport and the parser into SessionError and
 * passes those on as provider errors. A ClientError is first rendered by its text(), and
 * imap_err() keeps that wording in the SessionError it picks, so a changed prefix in text() shows
 * up in the session errors built from it. The kind follows from the client error's kind and, for
 * refusals, from the response code or a search of the text. The functions share no mutable state.
 */
#include "imap/session_error.h"

#include <array>

#include <fmt/format.h>

namespace orlin::imap {
namespace {

// Changes only the bytes a to z and ignores the locale, so UTF-8 bytes pass through untouched.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// RFC 5530 §3: the response codes that speak about the credentials themselves.
constexpr std::array<std::string_view, 4> kAuthCodes = {
    "AUTHENTICATIONFAILED", "AUTHORIZATIONFAILED", "EXPIRED", "PRIVACYREQUIRED"};

}  // namespace

std::string_view kind_name(SessionError::Kind kind) {
  switch (kind) {
    case SessionError::Kind::Auth:
      return "Auth";
    case SessionError::Kind::Network:
      return "Network";
    case SessionError::Kind::Remote:
      return "Remote";
    case SessionError::Kind::NotFound:
      return "NotFound";
    case SessionError::Kind::Certificate:
      return "Certificate";
  }
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point at one added later; only a value outside the enum gets here.
  return "Network";
}

core::ProviderError to_provider_error(const SessionError& e) {
  switch (e.kind) {
    case SessionError::Kind::Auth:
      return core::ProviderError::auth(e.text);
    case SessionError::Kind::Network:
      return core::ProviderError::network(e.text);
    case SessionError::Kind::Remote:
      return core::ProviderError::remote(e.text);
    case SessionError::Kind::NotFound:
      return core::ProviderError::not_found(e.text);
    case SessionError::Kind::Certificate:
      return core::ProviderError::certificate(e.text);
  }
  return core::ProviderError::network(e.text);
}

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + detail;
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::Parse:
      return "parse: " + detail;
    case Kind::No:
      return "no response: " + detail;
    case Kind::Bad:
      return "bad response: " + detail;
    case Kind::Validate:
      return "validate: " + detail;
    case Kind::Append:
      return "could not append mail to mailbox";
  }
  return detail;
}

ClientError invalid_input_char(char c) {
  // Callers must pass CR or LF, because any character but CR is reported as \n. The escape is
  // written out as a backslash and a letter, which keeps the message on one line.
  return ClientError{ClientError::Kind::Validate,
                     fmt::format("invalid character in input: '{}'", c == '\r' ? "\\r" : "\\n"),
                     std::nullopt, false};
}

SessionError imap_err(const ClientError& e) {
  switch (e.kind) {
    case ClientError::Kind::Io:
    case ClientError::Kind::ConnectionLost:
      return SessionError::network(e.text());
    case ClientError::Kind::Parse:
      return SessionError::network("IMAP response stream out of sync: " + e.text());
    case ClientError::Kind::No:
    case ClientError::Kind::Bad: {
      bool is_auth = false;
      if (e.code) {
        // A response code decides alone, by exact comparison with upper-case names: NO
        // [UNAVAILABLE] stays Remote even when its text speaks of authentication.
        for (auto code : kAuthCodes) is_auth = is_auth || *e.code == code;
      } else {
        const std::string t = e.text();
        // Case matters here: "authentication failed" is Auth, but "Authentication failed" holds
        // neither spelling and becomes Remote.
        is_auth = t.find("auth") != std::string::npos || t.find("AUTH") != std::string::npos;
      }
      return is_auth ? SessionError::auth(e.text()) : SessionError::remote(e.text());
    }
    case ClientError::Kind::Validate:
    case ClientError::Kind::Append: {
      // The text of Append is fixed and holds neither spelling, so of these two kinds only a
      // Validate detail can lead to Auth.
      const std::string t = e.text();
      const bool is_auth =
          t.find("auth") != std::string::npos || t.find("AUTH") != std::string::npos;
      return is_auth ? SessionError::auth(t) : SessionError::remote(t);
    }
  }
  return SessionError::network(e.text());
}

SessionError net_err(const auth::IoError& e) { return SessionError::network(e.text); }

SessionError imap_timeout_err() { return SessionError::network("IMAP operation timed out"); }

SessionError not_connected() { return SessionError::auth("not connected — call login() first"); }

SessionError body_not_found(std::uint32_t uid) {
  return SessionError::not_found("uid " + std::to_string(uid) + " body not found");
}

SessionError malformed_response(std::string_view verb, std::string_view payload) {
  if (verb.starts_with("UID ")) verb.remove_prefix(4);
  return SessionError::network(fmt::format(
      "the server sent a malformed {} response that the IMAP parser cannot read (parser panic: "
      "{}); the connection was dropped",
      verb, payload.empty() ? std::string_view("non-text panic payload") : payload));
}

std::string imap_verb(std::string_view command) {
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < command.size() && is_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !is_space(command[i])) ++i;
    return command.substr(start, i - start);
  };
  const std::string_view first = next_word();
  if (first.empty()) return {};
  // " uid  fetch 7" gives "UID FETCH", while "uidx" fails the length test and is a verb of its
  // own. A lone "uid" gives "UID " with the blank kept.
  if (first.size() == 3 && ascii_upper(first) == "UID") {
    return "UID " + ascii_upper(next_word());
  }
  return ascii_upper(first);
}

SessionError in_flight_failure(std::string_view verb, const SessionError& cause) {
  // The kind of cause is dropped and only its text is quoted, so the result is Network whatever
  // the cause was.
  return SessionError::network(fmt::format(
      "[send-uncertain] IMAP {} outcome unknown: the connection failed while it was in flight, "
      "so the server may already have applied it. It was not retried; the connection was "
      "dropped and the next action reconnects ({})",
      verb, cause.text));
}

}  // namespace orlin::imap
