/*
 * Carries one JSON request over its own TLS connection and turns the answer into a response or a
 * typed error. `send` reduces a request to an exchange; `exchange` checks the bearer, waits out
 * the spacing, then connects, shakes hands, checks pins, writes and reads in that order. Each
 * awaited network step runs through `phase`, which gives it only the time left before one shared
 * deadline and labels its failure with the kind chosen by the caller. Concurrent exchanges share
 * the last start instant, guarded by the mutex, along with the connector and the trust.
 */
#include "rest/https_client.h"

#include <fmt/format.h>

#include <memory>

#include "auth/url.h"
#include "core/text.h"
#include "rest/tls_steps.h"

namespace orlin::rest {

namespace asio = boost::asio;
using Kind = TransportError::Kind;

namespace https_wire {

std::string ceiling_text(std::size_t ceiling) {
  return fmt::format("HTTPS response exceeds {} byte ceiling", ceiling);
}

std::optional<std::uint64_t> content_length_from_headers(std::string_view head) {
  for (auto line : wire::header_lines(head)) {
    auto field = wire::split_header(line);
    if (!field || !core::equals_ascii_ci(field->name, "content-length")) continue;
    if (auto n = wire::parse_decimal_u64(core::trim_white_space(field->value))) return n;
  }
  return std::nullopt;
}

std::string request_head(HttpMethod method, std::string_view path, std::string_view host,
                         std::string_view bearer, std::size_t body_length) {
  std::string head;
  // The reservation only saves regrowth; the string still grows if the fixed text and the host
  // need more.
  head.reserve(160 + path.size() + bearer.size());
  head.append(method_word(method)).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  head.append(host).append("\r\nAuthorization: Bearer ").append(bearer).append("\r\n");
  // A request without a body still sends "Content-Length: 0", but no Content-Type.
  if (body_length != 0) head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length));
  head.append("\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  return head;
}

}  // namespace https_wire

namespace {

// One phase under what is left of the request's budget.
template <class T>
asio::awaitable<Result<T, TransportError>> phase(core::Clock& clock,
                                                 core::Clock::TimePoint deadline,
                                                 std::string_view name, Kind kind,
                                                 asio::awaitable<Result<T, std::string>> step) {
  // The budget is measured again at each phase: if earlier steps used 29.5 s of 30 s, this one
  // gets 500 ms.
  const auto now = clock.now();
  const auto remaining = deadline > now ? deadline - now : core::Clock::Duration::zero();
  // An asio awaitable does not run until it is awaited, so returning here means the step never
  // starts.
  if (remaining <= core::Clock::Duration::zero()) {
    co_return fail(TransportError{kind, "request budget exhausted before " + std::string(name)});
  }
  // Two layers come back: an empty outer result means the time ran out, while an inner error is
  // the step's own failure text.
  auto done = co_await core::with_timeout(clock, remaining, std::move(step));
  if (!done) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    co_return fail(
        TransportError{kind, fmt::format("{} exceeded the request budget after {}ms", name, ms)});
  }
  if (!*done) co_return fail(TransportError{kind, std::move(*done).error()});
  // A void step has no value to move out, so it needs its own return.
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TransportError>();
  } else {
    co_return std::move(**done);
  }
}

// The answer under the exchange's ceiling. A failure of the stream is the phase's own (its
// text); the ceiling and a head that is not UTF-8 are decided here.
struct ReadRefusal {
  Kind kind;
  std::string text;
};

// The outer error is a stream failure, which `phase` labels with its own kind; the inner one is a
// refusal that already carries its kind. Keeping them apart lets both pass through `phase`
// unchanged.
asio::awaitable<Result<Result<std::string, ReadRefusal>, std::string>> read_bounded(
    auth::TlsStream* stream, std::size_t ceiling, std::string (*ceiling_text)(std::size_t),
    BodySink* sink) {
  using Out = Result<std::string, ReadRefusal>;
  auto read =
      co_await read_response(stream, {ceiling, https_wire::content_length_from_headers, sink});
  if (read) co_return Out(std::move(*read));
  switch (read.error().kind) {
    case ReadFailure::Kind::Io:
      co_return fail(std::move(read.error().text));
    case ReadFailure::Kind::BadHead:
      co_return Out(fail(ReadRefusal{Kind::Indeterminate, "non-UTF8 response headers"}));
    case ReadFailure::Kind::OverCeiling:
    case ReadFailure::Kind::AnnouncedOver:
      // The request has been written: an answer too large to read may still be the answer
      // to a request the server carried out.
      co_return Out(fail(ReadRefusal{Kind::Indeterminate, ceiling_text(ceiling)}));
  }
  // The switch returns for each listed kind; this covers a value outside them, so the coroutine
  // cannot run off its end.
  co_return fail(std::string("read response: unreachable"));
}

}  // namespace

TlsHttpsTransport::TlsHttpsTransport(core::Clock& clock)
    : clock_(clock),
      connector_(auth::public_client_config()),
      trust_(std::make_shared<const auth::AccountTrust>()) {}

TlsHttpsTransport& TlsHttpsTransport::with_trust(auth::AccountTrustPtr trust) {
  // A null trust becomes an empty one, because `exchange` dereferences `trust_` without a test.
  trust_ = trust ? std::move(trust) : std::make_shared<const auth::AccountTrust>();
  return *this;
}

TransportOp<HttpResponse> TlsHttpsTransport::send(HttpsRequest request) {
  return exchange({request.method, std::move(request.url), std::move(request.bearer),
                   request.json_body ? core::json::to_text(*request.json_body) : std::string()});
}

TransportOp<HttpResponse> TlsHttpsTransport::exchange(HttpsExchange request) {
  // Both bearer checks come before the spacing block, so a refused request neither waits nor moves
  // `last_start_`.
  if (!request.bearer) {
    co_return fail(
        TransportError::auth("TlsHttpTransport: no bearer token attached (fail-closed)"));
  }
  if (request.bearer->empty()) {
    co_return fail(TransportError::auth("TlsHttpTransport: empty bearer token (fail-closed)"));
  }

  // With the last start 20 ms ago and a spacing of 50 ms, the wait is 30 ms. The lock is released
  // before sleeping: a coroutine may resume on another thread, and a std::mutex must be unlocked
  // by the thread that locked it.
  core::Clock::Duration wait{};
  {
    std::lock_guard lock(mutex_);
    if (last_start_) {
      const auto elapsed = clock_.now() - *last_start_;
      if (elapsed < min_spacing_) wait = min_spacing_ - elapsed;
    }
  }
  if (wait > core::Clock::Duration::zero()) co_await clock_.sleep_for(wait);
  {
    std::lock_guard lock(mutex_);
    // Recorded after the sleep, so the next request is spaced from the actual start and not from
    // when this one was queued.
    last_start_ = clock_.now();
  }
  // Taken after the spacing wait, so that wait does not use up the budget.
  const auto deadline = clock_.now() + budget_;

  auto url = auth::parse_https_url(request.url);
  if (!url) co_return fail(TransportError::network("URL parse failed: " + url.error().text()));
  const std::string host = url->host;
  const std::uint16_t port = url->port;
  const std::string path = url->path.empty() ? std::string("/") : url->path;

  auto socket = co_await phase<tls_steps::Socket>(clock_, deadline, "TCP connect", Kind::Network,
                                                  tls_steps::connect(host, port, trust_->proxy));
  if (!socket) co_return fail(std::move(socket).error());

  auto opened = tls_steps::open_stream(std::move(*socket), *trust_, host, connector_);
  if (!opened) co_return fail(std::move(opened).error());
  // The connection owns the stream and `stream` only borrows it, so `connection` must stay in this
  // frame until the last read has finished.
  auth::TlsConnection connection = std::move(*opened);
  auth::TlsStream* stream = connection.stream.get();

  auto shaken = co_await phase<void>(clock_, deadline, "TLS handshake", Kind::Network,
                                     tls_steps::handshake(stream, host));
  if (!shaken) co_return fail(std::move(shaken).error());
  // The pins are checked after the handshake and before the first write, so a mismatch ends the
  // exchange without the bearer having been sent.
  if (auto pinned = tls_steps::check_pins(*stream, host); !pinned) {
    co_return fail(TransportError::auth(std::move(pinned).error()));
  }

  // The write steps receive the addresses of `head` and `body`, so both must live in this
  // coroutine's frame across the awaits.
  const std::string& body = request.json_text;
  const std::string head = https_wire::request_head(request.method, path, auth::host_header(*url),
                                                    *request.bearer, body.size());

  auto wrote =
      co_await phase<void>(clock_, deadline, "write request headers", Kind::Indeterminate,
                           tls_steps::write_all(stream, &head, "write request headers"));
  if (!wrote) co_return fail(std::move(wrote).error());
  if (!body.empty()) {
    auto wrote_body =
        co_await phase<void>(clock_, deadline, "write request body", Kind::Indeterminate,
                             tls_steps::write_all(stream, &body, "write request body"));
    if (!wrote_body) co_return fail(std::move(wrote_body).error());
  }

  auto read = co_await phase<Result<std::string, ReadRefusal>>(
      clock_, deadline, "read response", Kind::Indeterminate,
      read_bounded(stream, request.ceiling,
                   request.ceiling_text ? request.ceiling_text : https_wire::ceiling_text,
                   request.sink));
  // First the phase's failure (timeout or stream), then the refusal with its own kind; only after
  // both is there text to parse.
  if (!read) co_return fail(std::move(read).error());
  if (!*read) co_return fail(TransportError{read->error().kind, std::move(read->error().text)});
  co_return parse_response(**read);
}

}  // namespace orlin::rest
