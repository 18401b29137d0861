#pragma once
// The core both REST families (Gmail in gmail_http.h, Microsoft Graph in graph_http.h) and
// the push relay's client are built on: the answer to one HTTP/1.1 exchange over a fresh
// TLS connection and the kinds of its failures, reading that answer under a ceiling, and
// the waits of the retry loops. What the families make different stays with them: their
// requests, their time limits, which Content-Length line counts and the texts of their
// failures.
//
// Failure kinds, for every transport built here: `Network` (the request cannot have
// reached the server), `Auth` (credentials or TLS trust refused; retrying cannot help),
// `Indeterminate` (the request may have arrived: a mutation or a send is never repeated on
// it).
//
// Pure data and functions, and one reader that runs on the caller's stream; any thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/tls_client.h"
#include "core/result.h"

namespace orlin::rest {

enum class HttpMethod : std::uint8_t { Get, Post, Patch, Delete, Put };
// "GET", "POST", "PATCH", "DELETE", "PUT".
std::string_view method_word(HttpMethod m);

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
  // Auth, "token expired or invalid: " + detail.
  static TransportError auth_expired(std::string_view detail) {
    return auth("token expired or invalid: " + std::string(detail));
  }
  bool operator==(const TransportError&) const = default;
};

template <class T>
using TransportOp = boost::asio::awaitable<Result<T, TransportError>>;

// The whole response bytes as an answer: `Indeterminate` for a missing separator, a head
// that is not UTF-8 or an unreadable status line.
Result<HttpResponse, TransportError> parse_response(std::string_view bytes);

// Takes the body of a successful (2xx) answer piece by piece as it arrives, chunked coding
// removed, so that the reader never holds it whole. Used by one read at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A new answer's body begins (a repeated request starts over).
  virtual void restart() = 0;
  // The next piece; false refuses the answer as over the sink's own ceiling.
  virtual bool take(std::string_view piece) = 0;
};

// How an answer is read off the stream.
struct ResponseLimit {
  std::size_t ceiling = 0;  // head and body together, as they arrive on the wire
  // The head's body length as the family reads it (which Content-Length line counts).
  std::optional<std::uint64_t> (*content_length)(std::string_view head) = nullptr;
  // When set, the body of a 2xx answer goes here and the bytes read back end with the head.
  BodySink* sink = nullptr;
};

struct ReadFailure {
  enum class Kind : std::uint8_t {
    Io,             // the stream failed: `text`
    OverCeiling,    // more bytes arrived than the ceiling
    AnnouncedOver,  // the head announced a body over the ceiling: `announced`
    BadHead,        // the head is not UTF-8
  };
  Kind kind = Kind::Io;
  std::string text;
  std::uint64_t announced = 0;
};

// Reads one answer: up to the announced length, the end of a chunked body, or the end of
// the stream. A 1xx, 204 or 304 answer ends with its head (RFC 9112 §6.3: it has no body),
// so a server that keeps the connection open after it is not waited for. Never more than
// the ceiling is read: the bytes over it, an announced length over it, or a sink that
// refuses a piece fail the read as `OverCeiling`/`AnnouncedOver`.
// Cancellation unwinds as the runtime's cancellation.
boost::asio::awaitable<Result<std::string, ReadFailure>> read_response(auth::TlsStream* stream,
                                                                       ResponseLimit limit);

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

}  // namespace orlin::rest
