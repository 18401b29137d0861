#pragma once
// The Gmail side of the REST transport layer: one HTTP request and its answer
// (`HttpTransport`), the wrapper that puts the account's bearer token into each request
// and drops a token the server answered with HTTP 401 (`TokenSourcedTransport`), and the
// primitives of the Gmail backend's retry loop (`RetryPolicy`, `parse_retry_after`,
// `is_transient`, `Sleeper`).
//
// Rules every caller relies on:
//  * every HTTP status, 4xx and 5xx included, is a successful `send`; the caller judges it;
//  * a 401 comes back as an ordinary response after the token source was told to drop its
//    token; nothing here sends a request twice;
//  * a failure's kind says whether the request can have reached the server: `Network`
//    (not delivered), `Auth` (credentials or TLS trust refused; retrying cannot help),
//    `Indeterminate` (the request may have arrived: every failure after its first byte was
//    written, an answer over the response ceiling included);
//  * no request leaves with a missing or empty bearer token.
//
// The Graph side (graph_http.h) has the same design with its own types; the two are never
// mixed. Transports are shared between tasks and `send` may run concurrently.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_error.h"
#include "auth/token_source.h"
#include "core/json.h"
#include "core/result.h"

namespace orlin::rest {

enum class HttpMethod : std::uint8_t { Get, Post, Patch, Delete, Put };
// "GET", "POST", "PATCH", "DELETE", "PUT".
std::string_view method_word(HttpMethod m);

}  // namespace orlin::rest

namespace orlin::rest::gmail {

// The most an answer may hold, head and body together. JSON answers are held to 32 MiB;
// the raw form of a message (a draft's or a message's source, an attachment's data) to
// what Gmail accepts as one message, 35 MiB, in base64url with room for the envelope.
inline constexpr std::size_t kJsonResponseCeiling = 33'554'432;
inline constexpr std::size_t kLargestGmailMessage = 36'700'160;
inline constexpr std::size_t kRawResponseCeiling = (kLargestGmailMessage + 2) / 3 * 4 + 1'048'576;
enum class AnswerSize : std::uint8_t { Json, RawMessage };
std::size_t response_ceiling(AnswerSize size);

struct HttpRequest {
  std::string url;                             // absolute "https://" URL, query included
  std::optional<core::json::Value> json_body;  // sent compact; none: no body
  std::optional<std::string> bearer;           // filled in by TokenSourcedTransport
  bool retryable = true;                       // the backend's retry loop may repeat it
  HttpMethod method = HttpMethod::Get;
  AnswerSize answer_size = AnswerSize::Json;  // the response ceiling that applies

  static HttpRequest get(std::string url) {
    return {std::move(url), {}, {}, true, HttpMethod::Get};
  }
  // A GET whose answer carries a whole message in raw form.
  static HttpRequest get_raw(std::string url) {
    return {std::move(url), {}, {}, true, HttpMethod::Get, AnswerSize::RawMessage};
  }
  static HttpRequest del(std::string url) {
    return {std::move(url), {}, {}, true, HttpMethod::Delete};
  }
  static HttpRequest with_body(HttpMethod method, std::string url, core::json::Value body) {
    return {std::move(url), std::move(body), {}, true, method};
  }
  // Clears `retryable`.
  HttpRequest non_retryable() && {
    retryable = false;
    return std::move(*this);
  }
  bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
  std::string body;                        // chunked coding already removed
  std::optional<std::string> retry_after;  // first Retry-After header, trimmed
  std::uint16_t status = 0;
  bool operator==(const HttpResponse&) const = default;
};

struct TransportError {
  enum class Kind : std::uint8_t { Network, Auth, Indeterminate };
  Kind kind = Kind::Network;
  std::string text;

  static TransportError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static TransportError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
  static TransportError indeterminate(std::string t) { return {Kind::Indeterminate, std::move(t)}; }
  bool operator==(const TransportError&) const = default;
};

template <class T>
using TransportOp = boost::asio::awaitable<Result<T, TransportError>>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual TransportOp<HttpResponse> send(HttpRequest request) = 0;
  // Default: succeeds at once.
  virtual TransportOp<void> refresh();
};
using HttpTransportPtr = std::shared_ptr<HttpTransport>;

// A token-source failure as the transport reports it: reaching the sign-in server failed
// (HTTP kind, or refresh kind whose text starts "HTTP error:") is `Network`, anything else
// `Auth`.
TransportError token_acquisition_error(auth::AuthError error);

inline constexpr std::string_view kEmptyTokenText =
    "token source returned an empty access token (fail-closed)";

// Puts the account's token into each request; after a 401 it invalidates the token once
// and returns the answer unchanged. Immutable once built.
class TokenSourcedTransport final : public HttpTransport {
 public:
  TokenSourcedTransport(auth::AccessTokenSourcePtr tokens, HttpTransportPtr inner)
      : tokens_(std::move(tokens)), inner_(std::move(inner)) {}
  TransportOp<HttpResponse> send(HttpRequest request) override;
  // Forwards to the inner transport; the token source is not consulted.
  TransportOp<void> refresh() override;

 private:
  auth::AccessTokenSourcePtr tokens_;
  HttpTransportPtr inner_;
};

struct RetryPolicy {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
  std::uint32_t max_attempts = 4;  // attempts in all, the first included

  // base × 2^retry (retry 0 is the first retry), capped at max_delay.
  std::chrono::nanoseconds backoff(std::uint32_t retry) const;
  bool operator==(const RetryPolicy&) const = default;
};

// Seconds or an HTTP date; a past date gives zero. Capping is the caller's business.
std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// 500, 502, 503, 504 and 429; 403 only with one of the quota or rate reasons.
bool is_transient(std::uint16_t status, std::optional<std::string_view> reason);

// The wait of the retry loops, replaceable in tests.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) = 0;
};
using SleeperPtr = std::shared_ptr<Sleeper>;

// Sleeps on the runtime's real clock.
class RuntimeSleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override;
};

}  // namespace orlin::rest::gmail
