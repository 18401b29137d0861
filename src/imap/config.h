#pragma once
// The settings of one IMAP account and how its connections are secured.
//
// `ImapConfig` is filled once by the provider factory and never changes afterwards; the
// session owns its copy. SMTP authenticates with the incoming server's user name and
// password (`username`, `password`), never with credentials of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlin::imap {

// How a connection is secured: TLS from the first byte, a plaintext greeting followed by
// STARTTLS, or no encryption at all (refused unless the environment allows it).
enum class ImapSecurity : std::uint8_t { Tls, StartTls, None };
enum class SmtpSecurity : std::uint8_t { Tls, StartTls, None };

struct ImapConfig {
  std::string host;  // also the TLS server name and the host the key pins are looked up for
  std::uint16_t port = 993;
  ImapSecurity security = ImapSecurity::Tls;
  std::string username;
  std::string password;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  SmtpSecurity smtp_security = SmtpSecurity::StartTls;

  bool operator==(const ImapConfig&) const = default;
};

// The account values "tls", "starttls", "none".
std::string_view wire_name(ImapSecurity s);
std::string_view wire_name(SmtpSecurity s);

// Whether an environment value switches a plaintext override on: exactly "1", or the four
// letters of "true" in any letter case. Unset (nullopt) is off; no trimming.
bool env_flag_enabled(std::optional<std::string_view> value);

// The value of an environment variable, or nullopt when unset.
std::optional<std::string> env_value(const char* name);

// The outgoing security the provider factory gives the session for an account value:
// "tls" and "starttls" unchanged; "none" only when ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP allows
// it (`allow_plaintext`), StartTls otherwise. Unknown values are StartTls too.
SmtpSecurity smtp_security_for(std::string_view account_value, bool allow_plaintext);

inline constexpr const char* kAllowPlaintextImapEnv = "ORLIN_MAIL_ALLOW_PLAINTEXT_IMAP";
inline constexpr const char* kAllowPlaintextSmtpEnv = "ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP";

}  // namespace orlin::imap
