/*
 * Converts connection security choices to and from their account text and reads on/off switches
 * from the environment. An unset variable travels as nullopt from env_value() to
 * env_flag_enabled(), which reads it as off.
 */
#include "imap/config.h"

#include <cstdlib>

namespace orlin::imap {

std::string_view wire_name(ImapSecurity s) {
  switch (s) {
    case ImapSecurity::Tls:
      return "tls";
    case ImapSecurity::StartTls:
      return "starttls";
    case ImapSecurity::None:
      return "none";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "tls";
}

std::string_view wire_name(SmtpSecurity s) {
  switch (s) {
    case SmtpSecurity::Tls:
      return "tls";
    case SmtpSecurity::StartTls:
      return "starttls";
    case SmtpSecurity::None:
      return "none";
  }
  return "tls";
}

bool env_flag_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  if (*value == "1") return true;
  if (value->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    // Folds ASCII letters only, so "TrUe" matches whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer.
  return std::string(v);
}

SmtpSecurity smtp_security_for(std::string_view account_value, bool allow_plaintext) {
  if (account_value == "tls") return SmtpSecurity::Tls;
  if (account_value == "starttls") return SmtpSecurity::StartTls;
  if (account_value == "none" && allow_plaintext) return SmtpSecurity::None;
  // Matching is case-sensitive, so "TLS" ends here too.
  return SmtpSecurity::StartTls;
}

}  // namespace orlin::imap
