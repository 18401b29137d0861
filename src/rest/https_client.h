#pragma once
// A client of JSON services over HTTPS with a bearer token, on the shared core
// (https_core.h): one HTTP/1.1 exchange per request over a fresh TCP connection with its
// own TLS handshake ("Connection: close"; nothing is pooled). The push relay's client sends
// through it; the Gmail transport (gmail_tls_transport.h) runs each of its exchanges
// through it with its own ceilings and ceiling text.
//
// What callers rely on:
//  * a request without a bearer, or with an empty one, is refused as `Auth` before anything
//    happens (no spacing wait, no connection);
//  * a request starts no earlier than 50 ms after the start last recorded on the same
//    transport (the wait is computed once; two requests that compute it from the same
//    start go together);
//  * from the end of that wait, the whole exchange takes at most 30 s: one budget shared
//    by the phases "TCP connect", "TLS handshake" (both `Network` when they fail) and
//    "write request headers", "write request body", "read response" (`Indeterminate`:
//    from the first byte written the server may have acted on the request);
//  * an answer (or an announced Content-Length) above the exchange's ceiling (32 MiB
//    unless the exchange names another) is refused with the words "byte ceiling", as
//    `Indeterminate`: the request was written, so the server may have carried it out;
//  * an answer with the status 204 or 304 ends with its head (RFC 9110 §15.3.5, §15.4.5):
//    no body is awaited, whatever the server does with the connection;
//  * every HTTP status is a successful result.
//
// Thread-safety: `send` and `exchange` may run concurrently from several tasks; the start
// instant of the last request sits behind a mutex held only to read or store it. Configure
// (`with_trust`) before sharing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_trust.h"
#include "auth/tls_client.h"
#include "core/json.h"
#include "core/runtime.h"
#include "rest/http_wire.h"
#include "rest/https_core.h"

namespace orlin::rest {

// One request to a JSON service.
struct HttpsRequest {
  std::string url;                             // absolute "https://" URL, query included
  std::optional<core::json::Value> json_body;  // sent compact; none: no body
  std::optional<std::string> bearer;           // sent as "Authorization: Bearer"
  HttpMethod method = HttpMethod::Get;

  static HttpsRequest get(std::string url) { return {std::move(url), {}, {}, HttpMethod::Get}; }
  static HttpsRequest del(std::string url) { return {std::move(url), {}, {}, HttpMethod::Delete}; }
  static HttpsRequest with_body(HttpMethod method, std::string url, core::json::Value body) {
    return {std::move(url), std::move(body), {}, method};
  }
  bool operator==(const HttpsRequest&) const = default;
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  virtual TransportOp<HttpResponse> send(HttpsRequest request) = 0;
};
using HttpsTransportPtr = std::shared_ptr<HttpsTransport>;

// One exchange as the TLS transport runs it: what a family's own request comes down to.
struct HttpsExchange {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::optional<std::string> bearer;
  std::string json_text;  // the body, compact JSON; empty: no body
  std::size_t ceiling = wire::kResponseCeiling;
  // The text of an answer over `ceiling`; none: `https_wire::ceiling_text`.
  std::string (*ceiling_text)(std::size_t ceiling) = nullptr;
  // When set, a 2xx answer's body goes here as it arrives instead of into the response; a
  // piece it refuses fails the exchange with the ceiling text.
  BodySink* sink = nullptr;
};

class TlsHttpsTransport final : public HttpsTransport {
 public:
  // The compiled-in public roots, the empty trust, budget 30 s, spacing 50 ms. `clock`
  // (monotonic time for the spacing and the budget) must outlive the transport.
  explicit TlsHttpsTransport(core::Clock& clock = core::real_clock());

  // Replaces the account trust (proxy, extra authorities); returns the transport.
  TlsHttpsTransport& with_trust(auth::AccountTrustPtr trust);

  // The request as an exchange under the 32 MiB ceiling.
  TransportOp<HttpResponse> send(HttpsRequest request) override;
  TransportOp<HttpResponse> exchange(HttpsExchange exchange);

 private:
  core::Clock& clock_;
  auth::TlsClientConfig connector_;
  auth::AccountTrustPtr trust_;
  core::Clock::Duration budget_ = std::chrono::seconds(30);
  core::Clock::Duration min_spacing_ = std::chrono::milliseconds(50);
  std::mutex mutex_;
  std::optional<core::Clock::TimePoint> last_start_;  // guarded by mutex_
};

// The request and response rules, exposed for their tests.
namespace https_wire {
// "HTTPS response exceeds {ceiling} byte ceiling".
std::string ceiling_text(std::size_t ceiling);
// The first Content-Length line (name in any case) whose trimmed value reads as a decimal
// number; lines whose value does not read are passed over.
std::optional<std::uint64_t> content_length_from_headers(std::string_view head);
// The request head, exactly as written on the wire.
std::string request_head(HttpMethod method, std::string_view path, std::string_view host,
                         std::string_view bearer, std::size_t body_length);
}  // namespace https_wire

}  // namespace orlin::rest
