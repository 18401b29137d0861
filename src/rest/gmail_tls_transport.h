#pragma once
// The Gmail side's network transport: one HTTP/1.1 exchange per request over a fresh TCP
// connection with its own TLS handshake ("Connection: close"; nothing is pooled).
//
// What callers rely on:
//  * a request without a bearer, or with an empty one, is refused before anything happens
//    (no spacing wait, no connection);
//  * a request starts no earlier than 50 ms after the start last recorded on the same
//    transport (the wait is computed once; two requests that compute it from the same
//    start go together);
//  * from the end of that wait, the whole exchange takes at most 30 s: one budget shared
//    by the phases "TCP connect", "TLS handshake" (both `Network` when they fail) and
//    "write request headers", "write request body", "read response" (`Indeterminate`:
//    from the first byte written the server may have acted on the request);
//  * an answer (or an announced Content-Length) above the request's ceiling (32 MiB, or
//    the raw size of Gmail's largest message) is refused with the words "byte ceiling", as
//    `Indeterminate`: the request was written, so the server may have carried it out;
//  * an answer with the status 204 or 304 ends with its head (RFC 9110 §15.3.5, §15.4.5):
//    no body is awaited, whatever the server does with the connection;
//  * every HTTP status is a successful result.
//
// Thread-safety: `send` may run concurrently from several tasks; the start instant of the
// last request sits behind a mutex held only to read or store it. Configure (`with_trust`)
// before sharing.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_trust.h"
#include "core/runtime.h"
#include "rest/gmail_http.h"

namespace orlin::rest::gmail {

class TlsHttpTransport final : public HttpTransport {
 public:
  // The compiled-in public roots, the empty trust, budget 30 s, spacing 50 ms. `clock`
  // (monotonic time for the spacing and the budget) must outlive the transport.
  explicit TlsHttpTransport(core::Clock& clock = core::real_clock());

  // Replaces the account trust (proxy, extra authorities); returns the transport.
  TlsHttpTransport& with_trust(auth::AccountTrustPtr trust);

  TransportOp<HttpResponse> send(HttpRequest request) override;

 private:
  core::Clock& clock_;
  auth::TlsClientConfig connector_;
  auth::AccountTrustPtr trust_;
  core::Clock::Duration budget_ = std::chrono::seconds(30);
  core::Clock::Duration min_spacing_ = std::chrono::milliseconds(50);
  std::mutex mutex_;
  std::optional<core::Clock::TimePoint> last_start_;  // guarded by mutex_
};

// The response reading rules, exposed for their tests.
namespace gmail_wire {
// "Gmail response exceeds {ceiling} byte ceiling".
std::string ceiling_text(std::size_t ceiling);
// The first Content-Length line (name in any case) whose trimmed value reads as a decimal
// number; lines whose value does not read are passed over.
std::optional<std::uint64_t> content_length_from_headers(std::string_view head);
// The request head, exactly as written on the wire.
std::string request_head(HttpMethod method, std::string_view path, std::string_view host,
                         std::string_view bearer, std::size_t body_length);
}  // namespace gmail_wire

}  // namespace orlin::rest::gmail
