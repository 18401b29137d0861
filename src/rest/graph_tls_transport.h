#pragma once
// The Microsoft Graph side's network transport: one HTTP/1.1 exchange per request over a
// fresh TLS connection, with the caller's extra headers and raw bodies.
//
// Time: the TCP connect phase has its own limit (15 s), each later phase (TLS handshake,
// writing the head, writing the body, reading the answer) a fresh limit of its own (30 s),
// and the whole request an outer limit (120 s). No spacing between requests.
//
// Kinds: `Auth` for a missing or empty bearer (unless `without_auth`), refused account TLS
// configuration or pins; `Network` for failures before the request head is written;
// `Indeterminate` for every failure from then on (writes, reads, the ceiling, an
// unparsable answer, a limit striking), because Graph may already have acted on it.
// Answers above 32 MiB are refused, unless the request allows a larger one.
//
// Thread-safety: immutable once configured; `send` may run concurrently.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_trust.h"
#include "core/runtime.h"
#include "rest/graph_http.h"

namespace orlin::rest::graph {

struct TransportTimeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(15);
  std::chrono::nanoseconds io = std::chrono::seconds(30);
  std::chrono::nanoseconds total = std::chrono::seconds(120);
  bool operator==(const TransportTimeouts&) const = default;
};

class TlsHttpTransport final : public HttpTransport {
 public:
  explicit TlsHttpTransport(TransportTimeouts timeouts = {},
                            core::Clock& clock = core::real_clock());
  TlsHttpTransport& with_trust(auth::AccountTrustPtr trust);
  TransportOp<HttpResponse> send(HttpRequest request) override;

 private:
  core::Clock& clock_;
  auth::TlsClientConfig connector_;
  auth::AccountTrustPtr trust_;
  TransportTimeouts timeouts_;
};

namespace graph_wire {
// The first Content-Length line decides alone; none when its value does not read or the
// head is not UTF-8.
std::optional<std::uint64_t> parse_content_length(std::string_view head);
// The request head; fails only on the bearer checks.
Result<std::string, TransportError> render_http_headers(const HttpRequest& request,
                                                        std::string_view host,
                                                        std::string_view path,
                                                        std::size_t body_length, bool raw);
}  // namespace graph_wire

}  // namespace orlin::rest::graph
