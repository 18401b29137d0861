#pragma once
// The Gmail side of the REST transport layer, over the shared core (https_core.h): one
// HTTP request and its answer (`HttpTransport`), the wrapper that puts the account's
// bearer token into each request and drops a token the server answered with HTTP 401
// (`TokenSourcedTransport`), and which answers the Gmail backend's retry loop takes as
// transient (`is_transient`).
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
// The Graph side (graph_http.h) has the same design with its own request; the two are never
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
#include "rest/http_wire.h"
#include "rest/https_core.h"

namespace orlin::rest::gmail {

using rest::BodySink;
using rest::HttpResponse;
using rest::parse_retry_after;
using rest::RetryPolicy;
using rest::RuntimeSleeper;
using rest::Sleeper;
using rest::SleeperPtr;
using rest::TransportError;
using rest::TransportOp;

// The most an answer may hold, head and body together. JSON answers are held to 32 MiB;
// the raw form of a message (a draft's or a message's source, an attachment's data) to
// what Gmail accepts as one message, 35 MiB, in base64url with room for the envelope.
inline constexpr std::size_t kJsonResponseCeiling = wire::kResponseCeiling;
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
  // Where a transport that streams puts a successful answer's body instead of `body`
  // (rest/gmail_raw_read.h); one that does not leaves it unused.
  std::shared_ptr<BodySink> body_sink = nullptr;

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

// 500, 502, 503, 504 and 429; 403 only with one of the quota or rate reasons.
bool is_transient(std::uint16_t status, std::optional<std::string_view> reason);

}  // namespace orlin::rest::gmail
