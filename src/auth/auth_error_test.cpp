/*
 * Pins the exact wording of the error texts by building each value through its factory function
 * and comparing text() with a literal.
 */
#include "auth/auth_error.h"

#include <gtest/gtest.h>

namespace orlin::auth {
namespace {

// Each kind in the enum has at least one row, but nothing enumerates the kinds, so a new one needs
// its row added by hand. Extra rows cover an empty account and an empty OAuth description, and the
// refresh row shows that a line break in the detail passes through unescaped.
TEST(AuthErrorText, EveryCase) {
  // Going through the factories also checks their argument order: exchanging expected and
  // signed_in would change the identity text.
  struct Case {
    AuthError e;
    const char* text;
  } cases[] = {
      {AuthError::not_authenticated("acc"),
       "not authenticated \u2014 no token in store for account 'acc'"},
      {AuthError::not_authenticated(""),
       "not authenticated \u2014 no token in store for account ''"},
      {AuthError::token_exchange("d"), "token exchange failed: d"},
      {AuthError::refresh("line1\nline2"), "refresh failed: line1\nline2"},
      {AuthError::loopback("d"), "loopback redirect error: d"},
      {AuthError::csrf_mismatch(), "CSRF state mismatch in redirect response"},
      {AuthError::oauth("invalid_grant", "Bad code"),
       "OAuth error response: invalid_grant \u2014 Bad code"},
      {AuthError::oauth("access_denied", ""), "OAuth error response: access_denied \u2014 "},
      {AuthError::io_error(IoError{IoErrorKind::Os, {}, "Permission denied"}),
       "I/O error: Permission denied"},
      {AuthError::json("expected value at line 1 column 1"),
       "JSON error: expected value at line 1 column 1"},
      {AuthError::http("d"), "HTTP error: d"},
      {AuthError::tls("d"), "TLS error: d"},
      {AuthError::keychain("d"), "keychain error: d"},
      {AuthError::identity_mismatch("me@example.com", "other@example.com"),
       "[identity-mismatch] You signed in as other@example.com, but this account is "
       "me@example.com. "
       "Nothing was saved \u2014 sign in again and choose me@example.com. If other@example.com is "
       "the main "
       "address of this mailbox, remove this account and add other@example.com instead."},
      {AuthError::tenant_mismatch(),
       "[identity-mismatch] This sign-in belongs to a different Microsoft tenant or directory "
       "account. "
       "Nothing was saved."},
      {AuthError::identity_unverified("me@example.com", "why"),
       "[identity-unverified] The sign-in did not confirm which account was used (why), so nothing "
       "was "
       "saved. Try again and choose me@example.com."},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text, since all rows share one assertion line.
    SCOPED_TRACE(c.text);
    // A non-fatal check, so one wrong text does not hide mismatches in later rows.
    EXPECT_EQ(c.e.text(), c.text);
  }
}

}  // namespace
}  // namespace orlin::auth
