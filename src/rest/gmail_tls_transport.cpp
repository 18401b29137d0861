#include "rest/gmail_tls_transport.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "auth/io_error.h"
#include "auth/tls_client.h"
#include "auth/url.h"
#include "core/text.h"
#include "rest/http_wire.h"
#include "rest/tls_steps.h"

namespace orlin::rest::gmail {

namespace asio = boost::asio;
using Kind = TransportError::Kind;

namespace gmail_wire {

std::optional<std::uint64_t> content_length_from_headers(std::string_view head) {
  for (auto line : wire::header_lines(head)) {
    auto field = wire::split_header(line);
    if (!field || !core::equals_ascii_ci(field->name, "content-length")) continue;
    if (auto n = wire::parse_decimal_u64(core::trim_white_space(field->value))) return n;
  }
  return std::nullopt;
}

Result<HttpResponse, TransportError> parse_response(std::string_view bytes) {
  auto end = wire::find_head_end(bytes);
  if (!end) {
    return fail(
        TransportError::indeterminate("malformed HTTP response (no header/body separator)"));
  }
  const auto head = bytes.substr(0, *end);
  if (!wire::is_utf8(head)) return fail(TransportError::indeterminate("non-UTF8 response headers"));
  const auto rest = bytes.substr(*end + 4);
  HttpResponse out;
  out.body = wire::is_chunked_encoding(head) ? wire::decode_chunked(rest) : std::string(rest);
  const auto status_line = wire::first_line(head);
  auto status = wire::parse_status(status_line);
  if (!status) {
    return fail(
        TransportError::indeterminate("malformed HTTP status line: " + std::string(status_line)));
  }
  out.status = *status;
  out.retry_after = wire::retry_after(head);
  return out;
}

std::string request_head(HttpMethod method, std::string_view path, std::string_view host,
                         std::string_view bearer, std::size_t body_length) {
  std::string head;
  head.reserve(160 + path.size() + bearer.size());
  head.append(method_word(method)).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  head.append(host).append("\r\nAuthorization: Bearer ").append(bearer).append("\r\n");
  if (body_length != 0) head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length));
  head.append("\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  return head;
}

}  // namespace gmail_wire

namespace {

// One phase under what is left of the request's budget.
template <class T>
asio::awaitable<Result<T, TransportError>> phase(core::Clock& clock,
                                                 core::Clock::TimePoint deadline,
                                                 std::string_view name, Kind kind,
                                                 asio::awaitable<Result<T, std::string>> step) {
  const auto now = clock.now();
  const auto remaining = deadline > now ? deadline - now : core::Clock::Duration::zero();
  if (remaining <= core::Clock::Duration::zero()) {
    co_return fail(TransportError{kind, "request budget exhausted before " + std::string(name)});
  }
  auto done = co_await core::with_timeout(clock, remaining, std::move(step));
  if (!done) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    co_return fail(
        TransportError{kind, fmt::format("{} exceeded the request budget after {}ms", name, ms)});
  }
  if (!*done) co_return fail(TransportError{kind, std::move(*done).error()});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TransportError>();
  } else {
    co_return std::move(**done);
  }
}

// A failure of the read phase that is not the phase's own kind (the ceiling).
struct ReadFailure {
  Kind kind;
  std::string text;
};

asio::awaitable<Result<Result<std::string, ReadFailure>, std::string>> read_bounded(
    auth::TlsStream* stream) {
  using Out = Result<std::string, ReadFailure>;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::string buf;
  std::array<char, wire::kReadChunk> area{};
  bool decided = false;
  std::size_t body_start = 0;
  std::optional<std::size_t> total;
  bool chunked = false;
  for (;;) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(area), token);
    auth::unwind_if_cancelled(ec);
    if (ec == asio::error::eof) break;
    if (ec == asio::ssl::error::stream_truncated && !buf.empty()) break;
    if (ec) co_return fail("read response: " + ec.message());
    if (n == 0) break;
    buf.append(area.data(), n);
    if (buf.size() > wire::kResponseCeiling) {
      co_return Out(fail(ReadFailure{Kind::Network, std::string(gmail_wire::kCeilingText)}));
    }
    if (!decided) {
      auto end = wire::find_head_end(buf);
      if (!end) continue;
      const std::string_view head(buf.data(), *end);
      if (!wire::is_utf8(head)) {
        co_return Out(fail(ReadFailure{Kind::Indeterminate, "non-UTF8 response headers"}));
      }
      decided = true;
      body_start = *end + 4;
      if (auto length = gmail_wire::content_length_from_headers(head)) {
        if (*length > wire::kResponseCeiling) {
          co_return Out(fail(ReadFailure{Kind::Network, std::string(gmail_wire::kCeilingText)}));
        }
        total = body_start + static_cast<std::size_t>(*length);
      } else {
        chunked = wire::is_chunked_encoding(head);
      }
    }
    if (total) {
      if (buf.size() >= *total) {
        buf.resize(*total);
        break;
      }
    } else if (chunked && wire::chunked_body_complete(std::string_view(buf).substr(body_start))) {
      break;
    }
  }
  co_return Out(std::move(buf));
}

}  // namespace

TlsHttpTransport::TlsHttpTransport(core::Clock& clock)
    : clock_(clock),
      connector_(auth::public_client_config()),
      trust_(std::make_shared<const auth::AccountTrust>()) {}

TlsHttpTransport& TlsHttpTransport::with_trust(auth::AccountTrustPtr trust) {
  trust_ = trust ? std::move(trust) : std::make_shared<const auth::AccountTrust>();
  return *this;
}

TransportOp<HttpResponse> TlsHttpTransport::send(HttpRequest request) {
  if (!request.bearer) {
    co_return fail(
        TransportError::auth("TlsHttpTransport: no bearer token attached (fail-closed)"));
  }
  if (request.bearer->empty()) {
    co_return fail(TransportError::auth("TlsHttpTransport: empty bearer token (fail-closed)"));
  }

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
    last_start_ = clock_.now();
  }
  const auto deadline = clock_.now() + budget_;

  auto url = auth::parse_https_url(request.url);
  if (!url) co_return fail(TransportError::network("URL parse failed: " + url.error().text()));
  const std::string host = url->host;
  const std::uint16_t port = url->port;
  const std::string path = url->path.empty() ? std::string("/") : url->path;

  auto socket = co_await phase<tls_steps::Socket>(clock_, deadline, "TCP connect", Kind::Network,
                                                  tls_steps::connect(host, port, trust_->proxy));
  if (!socket) co_return fail(std::move(socket).error());

  if (!auth::is_valid_server_name(host)) {
    co_return fail(TransportError::network("invalid server name: " + host));
  }
  auto config = tls_steps::configuration(*trust_, host, connector_);
  if (!config) co_return fail(TransportError::auth(std::move(config).error()));
  auto stream = std::make_unique<auth::TlsStream>(std::move(*socket), **config);

  auto shaken = co_await phase<void>(clock_, deadline, "TLS handshake", Kind::Network,
                                     tls_steps::handshake(stream.get(), host));
  if (!shaken) co_return fail(std::move(shaken).error());
  if (auto pinned = tls_steps::check_pins(*stream, host); !pinned) {
    co_return fail(TransportError::auth(std::move(pinned).error()));
  }

  const std::string body = request.json_body ? core::json::to_text(*request.json_body) : "";
  const std::string head = gmail_wire::request_head(request.method, path, auth::host_header(*url),
                                                    *request.bearer, body.size());

  auto wrote =
      co_await phase<void>(clock_, deadline, "write request headers", Kind::Indeterminate,
                           tls_steps::write_all(stream.get(), &head, "write request headers"));
  if (!wrote) co_return fail(std::move(wrote).error());
  if (!body.empty()) {
    auto wrote_body =
        co_await phase<void>(clock_, deadline, "write request body", Kind::Indeterminate,
                             tls_steps::write_all(stream.get(), &body, "write request body"));
    if (!wrote_body) co_return fail(std::move(wrote_body).error());
  }

  auto read = co_await phase<Result<std::string, ReadFailure>>(
      clock_, deadline, "read response", Kind::Indeterminate, read_bounded(stream.get()));
  if (!read) co_return fail(std::move(read).error());
  if (!*read) co_return fail(TransportError{read->error().kind, std::move(read->error().text)});
  co_return gmail_wire::parse_response(**read);
}

}  // namespace orlin::rest::gmail
