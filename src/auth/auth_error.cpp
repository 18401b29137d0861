/*
 * Builds the display text of an AuthError by switching on its kind and splicing in whichever of
 * the fields a, b and io that kind uses; the other fields are ignored.
 */
#include "auth/auth_error.h"

namespace orlin::auth {

std::string AuthError::text() const {
  switch (kind) {
    case AuthErrorKind::NotAuthenticated:
      // An empty account still gives a full sentence, ending in ''.
      return "not authenticated \u2014 no token in store for account '" + a + "'";
    case AuthErrorKind::TokenExchange:
      return "token exchange failed: " + a;
    case AuthErrorKind::Refresh:
      return "refresh failed: " + a;
    case AuthErrorKind::Loopback:
      return "loopback redirect error: " + a;
    case AuthErrorKind::CsrfMismatch:
      return "CSRF state mismatch in redirect response";
    case AuthErrorKind::OAuth:
      // The dash stays even when the description in b is empty, so the text then ends in a dash
      // and a space.
      return "OAuth error response: " + a + " \u2014 " + b;
    case AuthErrorKind::Io:
      // The detail comes from io here; a and b are empty when io_error() built the value.
      return "I/O error: " + io.text;
    case AuthErrorKind::Json:
      return "JSON error: " + a;
    case AuthErrorKind::Http:
      return "HTTP error: " + a;
    case AuthErrorKind::Tls:
      return "TLS error: " + a;
    case AuthErrorKind::Keychain:
      return "keychain error: " + a;
    case AuthErrorKind::IdentityMismatch:
      // a is the expected account and b the one signed in; swapping them would tell the user to
      // choose the wrong account.
      return "[identity-mismatch] You signed in as " + b + ", but this account is " + a +
             ". Nothing was saved \u2014 sign in again and choose " + a + ". If " + b +
             " is the main address of this mailbox, remove this account and add " + b + " instead.";
    case AuthErrorKind::TenantMismatch:
      return "[identity-mismatch] This sign-in belongs to a different Microsoft tenant or "
             "directory "
             "account. Nothing was saved.";
    case AuthErrorKind::IdentityUnverified:
      return "[identity-unverified] The sign-in did not confirm which account was used (" + b +
             "), so nothing was saved. Try again and choose " + a + ".";
  }
  // Reached only when kind matches no case above, so a new enumerator without a case would yield
  // an empty text.
  return {};
}

}  // namespace orlin::auth
