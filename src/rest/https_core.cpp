/*
 * Reads one HTTP response from a TLS stream and turns its bytes into a status, a body and a retry
 * hint. `read_response` collects bytes until the head is complete, decides once from that head how
 * the body ends, and then either buffers the body or routes a 2xx body to a sink. `parse_response`
 * takes the returned bytes and splits and decodes them; after a sink was used they hold just the
 * head and its separator, so the parsed body is empty. The retry policy and the sleeper at the end
 * hand their work to shared helpers.
 */
#include "rest/https_core.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/io_error.h"
#include "core/runtime.h"
#include "rest/http_wire.h"
#include "rest/retry.h"

namespace orlin::rest {

namespace asio = boost::asio;

std::string_view method_word(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Put:
      return "PUT";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

Result<HttpResponse, TransportError> parse_response(std::string_view bytes) {
  auto end = wire::find_head_end(bytes);
  if (!end) {
    return fail(
        TransportError::indeterminate("malformed HTTP response (no header/body separator)"));
  }
  // The head excludes its separator. For "HTTP/1.1 200 OK\r\n\r\nhi" it ends at 15 and the body
  // starts at 19.
  const auto head = bytes.substr(0, *end);
  // Checked before the status line is quoted in an error below, so that text is valid UTF-8.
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

namespace {

// RFC 9112 §6.3: these answers end with their head whatever their fields say.
bool has_no_body(std::string_view head) {
  const auto status = wire::parse_status(wire::first_line(head));
  return status && ((*status >= 100 && *status < 200) || *status == 204 || *status == 304);
}

bool is_success(std::string_view head) {
  const auto status = wire::parse_status(wire::first_line(head));
  return status && *status >= 200 && *status <= 299;
}

// The body of a 2xx answer on its way to the sink: up to the announced length, to the end
// of the chunked coding, or to the end of the stream.
class BodyRoute {
 public:
  BodyRoute(BodySink* sink, std::optional<std::uint64_t> length, bool chunked)
      : sink_(sink), left_(length), chunked_(chunked) {
    // The sink hears of a new body before its first piece; `sink_` must not be null.
    sink_->restart();
  }
  // False when the sink refused a piece.
  bool route(std::string_view piece) {
    if (left_) {
      // Bytes past the announced length are dropped: with 10 left, a piece of 16 hands on 10.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(*left_, piece.size()));
      *left_ -= take;
      return take == 0 || sink_->take(piece.substr(0, take));
    }
    if (!chunked_) return sink_->take(piece);
    bool taken = true;
    // `feed` does not stop on a refusal, so the flag keeps later data of the same piece from
    // reaching the sink.
    dechunk_.feed(piece, [&](std::string_view data) { taken = taken && sink_->take(data); });
    return taken;
  }
  // With neither a length nor chunked coding this stays false, and the end of the stream ends the
  // body.
  bool finished() const { return left_ ? *left_ == 0 : chunked_ && dechunk_.done(); }

 private:
  BodySink* sink_;
  std::optional<std::uint64_t> left_;
  bool chunked_;
  wire::ChunkedDecoder dechunk_;
};

}  // namespace

asio::awaitable<Result<std::string, ReadFailure>> read_response(auth::TlsStream* stream,
                                                                ResponseLimit limit) {
  using Kind = ReadFailure::Kind;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::string buf;
  std::array<char, wire::kReadChunk> area{};
  bool decided = false;
  std::size_t body_start = 0;
  std::optional<std::size_t> total;
  bool chunked = false;
  std::size_t received = 0;
  std::optional<BodyRoute> streamed;
  for (;;) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(area), token);
    auth::unwind_if_cancelled(ec);
    // If the stream ends before a full head arrived, the short buffer is returned as it is and
    // `parse_response` reports the missing separator.
    if (ec == asio::error::eof) break;
    if (ec == asio::ssl::error::stream_truncated && received != 0) break;
    if (ec) co_return fail(ReadFailure{Kind::Io, "read response: " + ec.message(), 0});
    if (n == 0) break;
    // The ceiling counts every byte received, including the head and the chunk framing, and is
    // tested before the piece is stored or routed.
    if (received + n > limit.ceiling) co_return fail(ReadFailure{Kind::OverCeiling, {}, 0});
    received += n;
    // A view into `area`, which the next read overwrites; a sink must copy what it wants to keep.
    const std::string_view piece(area.data(), n);
    if (streamed) {
      if (!streamed->route(piece)) co_return fail(ReadFailure{Kind::OverCeiling, {}, 0});
      if (streamed->finished()) break;
      continue;
    }
    buf.append(piece);
    if (!decided) {
      auto end = wire::find_head_end(buf);
      // The separator may be split across reads, so the whole buffer is searched again after the
      // next piece.
      if (!end) continue;
      const std::string_view head(buf.data(), *end);
      if (!wire::is_utf8(head)) co_return fail(ReadFailure{Kind::BadHead, {}, 0});
      decided = true;
      body_start = *end + 4;
      std::optional<std::uint64_t> length;
      // Tested before the length, because a 304 may announce the length of a body it does not
      // send.
      if (has_no_body(head)) {
        total = body_start;
      } else if ((length = limit.content_length ? limit.content_length(head) : std::nullopt)) {
        // Refused before anything is reserved; past this test the length is small enough for the
        // cast and the sum below.
        if (*length > limit.ceiling) {
          co_return fail(ReadFailure{Kind::AnnouncedOver, {}, *length});
        }
      } else {
        chunked = wire::is_chunked_encoding(head);
      }
      if (limit.sink && !total && is_success(head)) {
        streamed.emplace(limit.sink, length, chunked);
        // Copied because the buffer is cut back to the head on the next line, while the body bytes
        // that came with the head still have to be routed.
        const std::string body = buf.substr(body_start);
        buf.resize(body_start);
        if (!streamed->route(body)) co_return fail(ReadFailure{Kind::OverCeiling, {}, 0});
        // An announced length of 0 finishes here; another read would only wait for the server to
        // close.
        if (streamed->finished()) break;
        continue;
      }
      if (length) {
        // With a head of 120 bytes and a length of 1000, the body starts at 124 and the total is
        // 1124.
        total = body_start + static_cast<std::size_t>(*length);
        // One allocation for the whole answer: a large body is held once, not regrown.
        buf.reserve(*total);
      }
    }
    // With a known total, surplus bytes are cut off. A chunked body is rescanned from its start
    // after each piece, and a body with neither is read until the stream ends.
    if (total) {
      if (buf.size() >= *total) {
        buf.resize(*total);
        break;
      }
    } else if (chunked && wire::chunked_body_complete(std::string_view(buf).substr(body_start))) {
      break;
    }
  }
  co_return std::move(buf);
}

std::chrono::nanoseconds RetryPolicy::backoff(std::uint32_t retry) const {
  return retry::backoff(base_delay, max_delay, retry);
}

std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now) {
  return retry::parse_retry_after(value, now);
}

asio::awaitable<void> RuntimeSleeper::sleep(std::chrono::nanoseconds d) {
  // The cast rounds toward zero when the clock's tick is coarser than a nanosecond.
  co_await core::sleep_for(std::chrono::duration_cast<core::Clock::Duration>(d));
}

}  // namespace orlin::rest
