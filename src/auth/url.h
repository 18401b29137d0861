#pragma once
// URL and form encoding for OAuth over HTTPS: percent-encoding (RFC 3986 §2.1, unreserved
// characters of §2.3 kept), authorization URLs, form bodies for token endpoints, the query
// of a redirect, and splitting an "https://" URL into host, port and path. Pure functions;
// only parse_https_url fails (AuthError of case Http).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_error.h"
#include "core/result.h"

namespace orlin::auth {

// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string pct_encode(std::string_view text);
// "%XX" with two hex digits becomes the byte; anything else stays; invalid UTF-8 of the
// result becomes U+FFFD. "+" is not special.
std::string pct_decode(std::string_view text);
// base + "?" + name=pct_encode(value) pairs joined by "&", names unencoded, in list order.
std::string build_url(std::string_view base,
                      const std::vector<std::pair<std::string_view, std::string_view>>& params);
// Pairs sorted by name (byte order), name unencoded, value pct_encode'd, joined by "&".
std::string encode_form(const std::map<std::string, std::string>& form);
// Pieces split at "&" (empty ones skipped), each at its first "="; both sides pct_decode'd;
// a later duplicate name replaces the earlier value.
std::map<std::string, std::string> parse_query(std::string_view query);

struct HttpsUrl {
  std::string host;  // as written (may be empty, bracketed, or carry user information)
  std::uint16_t port = 443;
  std::string path;  // starts with "/"; query and fragment included
  bool operator==(const HttpsUrl&) const = default;
};

// "expected https:// URL, got: <url>" / "invalid port in URL: <url>".
Result<HttpsUrl, AuthError> parse_https_url(std::string_view url);
// The Host header of a request to `url` (RFC 9110 §7.2): the host, with ":port" unless the
// port is 443, the scheme's default.
std::string host_header(const HttpsUrl& url);

}  // namespace orlin::auth
