/*
 * Carries one Graph request over a new TLS connection and turns the outcome into a response or a
 * classified failure. `send` puts the total limit around `send_inner`, which checks the bearer,
 * parses the URL, connects, shakes hands, checks pins, writes the request and reads the answer, in
 * that order. Each network phase runs through `with_deadline`, which gives it a limit and a
 * failure kind. An Exchange shared by both coroutines records whether writing had begun, so that
 * the outer limit can choose between `Network` and `Indeterminate`.
 */
#include "rest/graph_tls_transport.h"

#include <fmt/format.h>

#include <memory>

#include "auth/tls_client.h"
#include "auth/url.h"
#include "core/text.h"
#include "rest/http_wire.h"
#include "rest/https_core.h"
#include "rest/tls_steps.h"

namespace orlin::rest::graph {

namespace asio = boost::asio;
using Kind = TransportError::Kind;

namespace graph_wire {

std::optional<std::uint64_t> parse_content_length(std::string_view head) {
  if (!wire::is_utf8(head)) return std::nullopt;
  for (auto line : wire::header_lines(head)) {
    auto field = wire::split_header(line);
    if (!field || !core::equals_ascii_ci(field->name, "content-length")) continue;
    // Returns even when the value does not parse, so a later Content-Length line is never
    // consulted.
    return wire::parse_decimal_u64(core::trim_white_space(field->value));
  }
  return std::nullopt;
}

// Host and path come from the arguments, not from `request.url`. The bearer is checked again here
// although `send_inner` has done so, so no caller can render an authenticated head without a
// token.
Result<std::string, TransportError> render_http_headers(const HttpRequest& request,
                                                        std::string_view host,
                                                        std::string_view path,
                                                        std::size_t body_length, bool raw) {
  std::string head;
  head.append(method_word(request.method)).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host).append("\r\n");
  if (!request.skip_auth) {
    if (!request.bearer) {
      return fail(TransportError::auth_expired(
          "render_http_headers: no bearer token attached (fail-closed)"));
    }
    if (request.bearer->empty()) {
      return fail(
          TransportError::auth_expired("render_http_headers: empty bearer token (fail-closed)"));
    }
    head.append("Authorization: Bearer ").append(*request.bearer).append("\r\n");
  }
  bool own_type = false;
  for (const auto& [name, value] : request.headers) {
    own_type = own_type || core::equals_ascii_ci(name, "content-type");
  }
  // The default type is added only when there is a body and the caller named no type of its own; a
  // GET with length 0 gets none.
  if (body_length != 0 && !own_type) {
    head.append(raw ? "Content-Type: application/octet-stream\r\n"
                    : "Content-Type: application/json\r\n");
  }
  auto has_break = [](std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
  };
  for (const auto& [name, value] : request.headers) {
    // A header that could split the head is left out rather than sent.
    if (has_break(name) || has_break(value)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  // Requests without authentication go out with neither Authorization nor Accept.
  if (!request.skip_auth) head.append("Accept: application/json\r\n");
  // Each connection serves one exchange, so the server is asked to close it after the answer.
  head.append("Connection: close\r\n\r\n");
  return head;
}

}  // namespace graph_wire

namespace {

// Rounds toward zero, for messages only: a limit of 1500 ms reads as "1s".
std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One phase under its own limit.
template <class T>
asio::awaitable<Result<T, TransportError>> with_deadline(
    core::Clock& clock, std::chrono::nanoseconds limit, std::string label, Kind kind,
    asio::awaitable<Result<T, std::string>> step) {
  auto done = co_await core::with_timeout(
      clock, std::chrono::duration_cast<core::Clock::Duration>(limit), std::move(step));
  // Two layers are unwrapped: an empty outer result means the limit struck, while an error inside
  // it is the step's own text. Both take the phase's `kind`.
  if (!done) {
    co_return fail(
        TransportError{kind, fmt::format("{} timed out after {}s", label, whole_seconds(limit))});
  }
  if (!*done) co_return fail(TransportError{kind, std::move(*done).error()});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TransportError>();
  } else {
    co_return std::move(**done);
  }
}

// The answer under the request's ceiling; every failure is the read phase's own.
asio::awaitable<Result<std::string, std::string>> read_bounded(auth::TlsStream* stream,
                                                               std::uint64_t ceiling,
                                                               CappedBody* sink) {
  auto read = co_await read_response(
      stream, {static_cast<std::size_t>(ceiling), graph_wire::parse_content_length, sink});
  if (read) co_return std::move(*read);
  switch (read.error().kind) {
    case ReadFailure::Kind::Io:
      co_return fail(std::move(read.error().text));
    case ReadFailure::Kind::BadHead:
      co_return fail(std::string("non-UTF8 response headers"));
    case ReadFailure::Kind::OverCeiling:
      // OverCeiling also covers a sink that refused a piece, so the sink is asked first; otherwise
      // the message would name the larger ceiling instead of the cap that stopped the read.
      if (sink && sink->over_cap()) {
        co_return fail(
            fmt::format("Graph response body exceeded {} bytes (fail-closed)", sink->cap()));
      }
      co_return fail(fmt::format("Graph response exceeded {} bytes (fail-closed)", ceiling));
    case ReadFailure::Kind::AnnouncedOver:
      co_return fail(
          fmt::format("Graph Content-Length {} exceeds {} bytes (fail-closed; not reading body)",
                      read.error().announced, ceiling));
  }
  co_return fail(std::string("read response: unreachable"));
}

// Held by shared_ptr so that `send` can still read the flag after `send_inner` has been abandoned
// by the total limit.
struct Exchange {
  bool head_started = false;
};

asio::awaitable<Result<HttpResponse, TransportError>> send_inner(
    core::Clock* clock, auth::TlsClientConfig connector, auth::AccountTrustPtr trust,
    TransportTimeouts limits, HttpRequest request, std::shared_ptr<Exchange> exchange) {
  // Checked before the URL is parsed or a socket opened, so a request lacking its token causes no
  // network traffic.
  if (!request.skip_auth) {
    if (!request.bearer) {
      co_return fail(
          TransportError::auth_expired("TlsHttpTransport: no bearer token attached (fail-closed)"));
    }
    if (request.bearer->empty()) {
      co_return fail(
          TransportError::auth_expired("TlsHttpTransport: empty bearer token (fail-closed)"));
    }
  }
  auto url = auth::parse_https_url(request.url);
  if (!url) co_return fail(TransportError::network("URL parse failed: " + url.error().text()));
  const std::string host = url->host;
  const std::uint16_t port = url->port;
  // A request line needs a target, so an empty path becomes "/".
  const std::string path = url->path.empty() ? std::string("/") : url->path;

  auto socket = co_await with_deadline<tls_steps::Socket>(
      *clock, limits.connect, fmt::format("TCP connect to {}:{}", host, port), Kind::Network,
      tls_steps::connect(host, port, trust->proxy));
  if (!socket) co_return fail(std::move(socket).error());
  auto opened = tls_steps::open_stream(std::move(*socket), *trust, host, connector);
  if (!opened) co_return fail(std::move(opened).error());
  auth::TlsConnection connection = std::move(*opened);
  auth::TlsStream* stream = connection.stream.get();
  auto shaken =
      co_await with_deadline<void>(*clock, limits.io, "TLS handshake with " + host, Kind::Network,
                                   tls_steps::handshake(stream, host));
  if (!shaken) co_return fail(std::move(shaken).error());
  // Pins can be checked only once the handshake is done, and must pass before the bearer or any
  // body byte is written.
  if (auto pinned = tls_steps::check_pins(*stream, host); !pinned) {
    co_return fail(TransportError::auth(std::move(pinned).error()));
  }

  // A request can raise the ceiling but not lower it: 0 or 1000 leaves kResponseCeiling in force,
  // 40,000,000 replaces the 32 MiB default.
  const std::uint64_t ceiling =
      std::max<std::uint64_t>(request.max_response_bytes, wire::kResponseCeiling);
  // A raw body wins even when it is empty, because presence is tested and not length; json_body is
  // then ignored.
  const bool raw = request.raw_body.has_value();
  const std::string body =
      raw ? *request.raw_body : (request.json_body ? core::json::to_text(*request.json_body) : "");
  auto head =
      graph_wire::render_http_headers(request, auth::host_header(*url), path, body.size(), raw);
  if (!head) co_return fail(std::move(head).error());

  // Set before the write starts, not after it succeeds: a write cut off by a limit may already
  // have delivered bytes. Moving it later would report such a request as `Network`, as if it had
  // not been delivered.
  exchange->head_started = true;
  // From here each phase fails as `Indeterminate`. `head` and `body` are passed by address, so
  // they must stay in this frame until their writes finish.
  auto wrote = co_await with_deadline<void>(
      *clock, limits.io, "write request headers", Kind::Indeterminate,
      tls_steps::write_all(stream, &*head, "write request headers"));
  if (!wrote) co_return fail(std::move(wrote).error());
  if (!body.empty()) {
    auto wrote_body = co_await with_deadline<void>(
        *clock, limits.io, "write request body", Kind::Indeterminate,
        tls_steps::write_all(stream, &body, "write request body"));
    if (!wrote_body) co_return fail(std::move(wrote_body).error());
  }
  auto read =
      co_await with_deadline<std::string>(*clock, limits.io, "read response", Kind::Indeterminate,
                                          read_bounded(stream, ceiling, request.body_sink.get()));
  if (!read) co_return fail(std::move(read).error());
  co_return parse_response(*read);
}

}  // namespace

TlsHttpTransport::TlsHttpTransport(TransportTimeouts timeouts, core::Clock& clock)
    : clock_(clock),
      connector_(auth::public_client_config()),
      trust_(std::make_shared<const auth::AccountTrust>()),
      timeouts_(timeouts) {}

TlsHttpTransport& TlsHttpTransport::with_trust(auth::AccountTrustPtr trust) {
  // `send_inner` dereferences the trust without a check, so null is replaced by a default
  // AccountTrust and trust_ is never null.
  trust_ = trust ? std::move(trust) : std::make_shared<const auth::AccountTrust>();
  return *this;
}

// The total limit spans all phases, so it can strike although no single phase has used up its own.
// With the defaults, the phase limits add up to 15 + 4 × 30 = 135 s, above the total of 120 s.
TransportOp<HttpResponse> TlsHttpTransport::send(HttpRequest request) {
  auto exchange = std::make_shared<Exchange>();
  auto done = co_await core::with_timeout(
      clock_, std::chrono::duration_cast<core::Clock::Duration>(timeouts_.total),
      send_inner(&clock_, connector_, trust_, timeouts_, std::move(request), exchange));
  if (!done) {
    const std::string text =
        fmt::format("Graph request timed out after {}s", whole_seconds(timeouts_.total));
    // The flag decides whether repeating the request could carry it out twice.
    co_return fail(exchange->head_started ? TransportError::indeterminate(text)
                                          : TransportError::network(text));
  }
  co_return std::move(*done);
}

}  // namespace orlin::rest::graph
