#pragma once
// The HTTPS/1.1 client of OAuth token endpoints and of the providers' small identity
// endpoints. One request per connection: connect (directly or through the account's
// proxy), verify through the account's trust and the pin overlay, send one request with
// "Connection: close", read the whole answer (at most 65536 bytes) until the server closes,
// and interpret it. One deadline (60 s in the daemon) bounds each request from the first
// step to the last; on expiry the connection is dropped and the request fails.
//
// Request heads are fixed: for post_form "POST", Host, Content-Type
// application/x-www-form-urlencoded, Content-Length, "Accept: application/json",
// "Connection: close"; for get_json_bearer "GET", Host, "Authorization: Bearer",
// Accept, Connection. The Host header carries ":port" when the port is not 443
// (RFC 9110 §7.2). Every failure is an AuthError (Http, Tls, OAuth or TokenExchange)
// with the texts of the credentials layer; nothing is retried here.
//
// A client is an immutable value shared read-only; any number of requests may run at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_trust.h"
#include "auth/auth_error.h"
#include "core/json.h"
#include "core/runtime.h"

namespace orlin::auth {

inline constexpr std::size_t kTokenResponseCap = 65536;
inline constexpr auto kTokenClientDeadline = std::chrono::seconds(60);

// The token endpoint's JSON answer.
struct RawTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  bool operator==(const RawTokenResponse&) const = default;
};

// Object (unknown members skipped, a member given twice refused) or array of the five
// values (scope and token_type may be left off the end); "struct RawTokenResponse".
Result<RawTokenResponse, core::json::Error> read_raw_token_response(const core::json::Value& v);

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // trimmed UTF-8 text
  bool operator==(const HttpAnswer&) const = default;
};

// Splits a whole answer into status and body, decoding a chunked body. Errors are the
// Http texts ("malformed HTTP response (no header/body sep)", ...).
Result<HttpAnswer, AuthError> split_http_response(std::string_view answer);
Result<std::string, AuthError> decode_chunked(std::string_view body);

class TokenEndpointClient {
 public:
  virtual ~TokenEndpointClient() = default;
  virtual boost::asio::awaitable<Result<RawTokenResponse, AuthError>> post_form(
      std::string url, std::map<std::string, std::string> form) = 0;
  virtual boost::asio::awaitable<Result<core::json::Value, AuthError>> get_json_bearer(
      std::string url, std::string bearer_token) = 0;
};
using TokenEndpointClientPtr = std::shared_ptr<TokenEndpointClient>;

class TlsTokenClient final : public TokenEndpointClient {
 public:
  // The empty trust (public roots only) and `deadline` of `clock`'s time.
  static TlsTokenClient with_deadline(core::Clock::Duration deadline,
                                      core::Clock& clock = core::real_clock());
  // The same client with the account's trust.
  TlsTokenClient with_trust(AccountTrustPtr trust) const;

  boost::asio::awaitable<Result<RawTokenResponse, AuthError>> post_form(
      std::string url, std::map<std::string, std::string> form) override;
  boost::asio::awaitable<Result<core::json::Value, AuthError>> get_json_bearer(
      std::string url, std::string bearer_token) override;

  // The exact request bytes (for tests and diagnostics that must match the wire).
  static Result<std::string, AuthError> form_request(
      std::string_view url, const std::map<std::string, std::string>& form);
  static Result<std::string, AuthError> bearer_request(std::string_view url,
                                                       std::string_view token);

 private:
  TlsTokenClient(AccountTrustPtr trust, core::Clock::Duration deadline, core::Clock* clock)
      : trust_(std::move(trust)), deadline_(deadline), clock_(clock) {}

  boost::asio::awaitable<Result<HttpAnswer, AuthError>> exchange(std::string url,
                                                                 std::string request) const;

  AccountTrustPtr trust_;
  core::Clock::Duration deadline_;
  core::Clock* clock_;
};

// The daemon's client of an account: 60 s and the account's trust.
std::shared_ptr<TlsTokenClient> oauth_token_client(AccountTrustPtr trust);

}  // namespace orlin::auth
