#pragma once
// The one error of the credentials layer: 14 cases, each with one fixed English text (its
// display form, `text()`), which is what reaches the host and the diagnostics. The host
// application recognises the bracketed tags "[identity-mismatch]" and "[identity-unverified]"
// at the start of the three identity texts.
//
// Plain value: moved to whoever handles it; no locking.

#include <cstdint>
#include <string>

#include "auth/io_error.h"

namespace orlin::auth {

enum class AuthErrorKind : std::uint8_t {
  NotAuthenticated,    // a: the account (or a text explaining the failure in its place)
  TokenExchange,       // a: detail
  Refresh,             // a: detail
  Loopback,            // a: detail
  CsrfMismatch,        // -
  OAuth,               // a: error, b: error_description (may be empty)
  Io,                  // io
  Json,                // a: the JSON error's text
  Http,                // a: detail
  Tls,                 // a: detail
  Keychain,            // a: detail
  IdentityMismatch,    // a: expected, b: signed_in
  TenantMismatch,      // -
  IdentityUnverified,  // a: expected, b: reason
};

struct AuthError {
  AuthErrorKind kind = AuthErrorKind::Http;
  std::string a;
  std::string b;
  IoError io;

  std::string text() const;
  bool operator==(const AuthError&) const = default;

  static AuthError not_authenticated(std::string account) {
    return {AuthErrorKind::NotAuthenticated, std::move(account), {}, {}};
  }
  static AuthError token_exchange(std::string d) {
    return {AuthErrorKind::TokenExchange, std::move(d), {}, {}};
  }
  static AuthError refresh(std::string d) { return {AuthErrorKind::Refresh, std::move(d), {}, {}}; }
  static AuthError loopback(std::string d) {
    return {AuthErrorKind::Loopback, std::move(d), {}, {}};
  }
  static AuthError csrf_mismatch() { return {AuthErrorKind::CsrfMismatch, {}, {}, {}}; }
  static AuthError oauth(std::string error, std::string description) {
    return {AuthErrorKind::OAuth, std::move(error), std::move(description), {}};
  }
  static AuthError io_error(IoError e) { return {AuthErrorKind::Io, {}, {}, std::move(e)}; }
  static AuthError json(std::string text) { return {AuthErrorKind::Json, std::move(text), {}, {}}; }
  static AuthError http(std::string d) { return {AuthErrorKind::Http, std::move(d), {}, {}}; }
  static AuthError tls(std::string d) { return {AuthErrorKind::Tls, std::move(d), {}, {}}; }
  static AuthError keychain(std::string d) {
    return {AuthErrorKind::Keychain, std::move(d), {}, {}};
  }
  static AuthError identity_mismatch(std::string expected, std::string signed_in) {
    return {AuthErrorKind::IdentityMismatch, std::move(expected), std::move(signed_in), {}};
  }
  static AuthError tenant_mismatch() { return {AuthErrorKind::TenantMismatch, {}, {}, {}}; }
  static AuthError identity_unverified(std::string expected, std::string reason) {
    return {AuthErrorKind::IdentityUnverified, std::move(expected), std::move(reason), {}};
  }
};

}  // namespace orlin::auth
