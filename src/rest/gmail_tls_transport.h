#pragma once
// The Gmail side's network transport: each request is one exchange of the shared HTTPS
// client (https_client.h), whose rules it keeps: the bearer refusals, 50 ms between request
// starts, the 30 s budget over the five phases and the kinds of their failures, 204 and 304
// answers ending with their head, every HTTP status a successful result.
//
// What is Gmail's own: the ceiling follows the request's answer size (32 MiB, or the raw
// size of Gmail's largest message), and an answer (or an announced Content-Length) above it
// is refused as `Indeterminate` with "Gmail response exceeds {ceiling} byte ceiling" (the
// backend recognises the words "byte ceiling"). A request with a body sink (a raw read,
// rest/gmail_raw_read.h) has a 2xx answer's body streamed into it, under the same ceiling on
// the bytes that arrive, and gets the answer back with an empty body; a piece the sink
// refuses fails the request with the same ceiling text.
//
// Thread-safety: as the HTTPS client's; configure (`with_trust`) before sharing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_trust.h"
#include "core/runtime.h"
#include "rest/gmail_http.h"
#include "rest/https_client.h"

namespace orlin::rest::gmail {

class TlsHttpTransport final : public HttpTransport {
 public:
  // The compiled-in public roots, the empty trust, budget 30 s, spacing 50 ms. `clock`
  // (monotonic time for the spacing and the budget) must outlive the transport.
  explicit TlsHttpTransport(core::Clock& clock = core::real_clock()) : https_(clock) {}

  // Replaces the account trust (proxy, extra authorities); returns the transport.
  TlsHttpTransport& with_trust(auth::AccountTrustPtr trust) {
    https_.with_trust(std::move(trust));
    return *this;
  }

  TransportOp<HttpResponse> send(HttpRequest request) override;

 private:
  TlsHttpsTransport https_;
};

// The response reading rules, exposed for their tests.
namespace gmail_wire {
// "Gmail response exceeds {ceiling} byte ceiling".
std::string ceiling_text(std::size_t ceiling);
// The HTTPS client's rules, which Gmail's answers and requests follow.
using https_wire::content_length_from_headers;
using https_wire::request_head;
}  // namespace gmail_wire

}  // namespace orlin::rest::gmail
