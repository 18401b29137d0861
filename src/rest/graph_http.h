#pragma once
// The Microsoft Graph side of the REST transport layer: the same design as the Gmail side
// (gmail_http.h) over the same core (https_core.h), with a request of its own. Graph requests may carry extra headers and a raw
// byte body, and may be marked `without_auth` (chunk uploads to a pre-authorised upload
// URL), in which case they travel without a bearer token and the token source is left
// alone.
//
// Failure kinds: `Network` (not delivered), `Auth` (credentials or TLS trust refused), and
// `Indeterminate` (the failure came after the request head began to be written: Graph may
// have carried the request out, so a mutation or a send is never repeated on it).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_error.h"
#include "auth/token_source.h"
#include "core/json.h"
#include "core/result.h"
#include "rest/https_core.h"

namespace orlin::rest::graph {

using rest::BodySink;
using rest::HttpResponse;
using rest::parse_retry_after;
using rest::RetryPolicy;
using rest::RuntimeSleeper;
using rest::Sleeper;
using rest::SleeperPtr;
using rest::TransportError;
using rest::TransportOp;

// The body of a successful answer kept up to a cap, for a raw stream whose size is not known
// to be within it: the piece that would pass the cap is refused, so the read stops there
// instead of at the answer's ceiling. `restart` begins a new answer (a repeated request).
// One read at a time; not thread-safe.
class CappedBody final : public BodySink {
 public:
  explicit CappedBody(std::uint64_t cap) : cap_(cap) {}
  void restart() override;
  // False, and nothing kept, once the body passes the cap.
  bool take(std::string_view piece) override;
  std::uint64_t cap() const { return cap_; }
  // Whether the answer's body passed the cap.
  bool over_cap() const { return over_cap_; }
  // The body taken, moved out.
  std::string take_bytes() { return std::move(bytes_); }

 private:
  std::uint64_t cap_;
  std::string bytes_;
  bool over_cap_ = false;
};

struct HttpRequest {
  std::string url;
  std::optional<core::json::Value> json_body;
  std::optional<std::string> bearer;
  std::vector<std::pair<std::string, std::string>> headers;  // written in this order
  std::optional<std::string> raw_body;  // when present it is sent and json_body ignored
  bool skip_auth = false;
  HttpMethod method = HttpMethod::Get;
  // The largest answer this request may read, head included; 0 keeps the transport's own
  // ceiling. Raised only for reads of raw content (an attachment's or a message's stream).
  std::uint64_t max_response_bytes = 0;
  // Where a transport that streams puts a successful answer's body instead of `body`; one
  // that does not leaves it unused.
  std::shared_ptr<CappedBody> body_sink = nullptr;

  static HttpRequest make(HttpMethod method, std::string url) {
    HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    return r;
  }
  // Appends a header; not checked here (the TLS transport drops pairs holding CR or LF).
  HttpRequest with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  HttpRequest with_header(std::string name, std::string_view value) && {
    headers.emplace_back(std::move(name), std::string(value));
    return std::move(*this);
  }
  // Sends without a bearer token; removes any bearer.
  HttpRequest without_auth() && {
    skip_auth = true;
    bearer.reset();
    return std::move(*this);
  }
  bool operator==(const HttpRequest&) const = default;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual TransportOp<HttpResponse> send(HttpRequest request) = 0;
  virtual TransportOp<void> refresh();
};
using HttpTransportPtr = std::shared_ptr<HttpTransport>;

// Every token-source failure is `Auth`: expired-looking ones in the auth_expired form,
// the rest as "token acquisition failed: " + the error's text.
TransportError map_token_auth_error(auth::AuthError error);

// As the Gmail wrapper, except: a `without_auth` request passes straight through (no
// token asked, no 401 handling), and `refresh` asks the token source for a current token
// so that one about to expire is renewed and a source that cannot produce one is reported.
class TokenSourcedTransport final : public HttpTransport {
 public:
  TokenSourcedTransport(auth::AccessTokenSourcePtr tokens, HttpTransportPtr inner)
      : tokens_(std::move(tokens)), inner_(std::move(inner)) {}
  TransportOp<HttpResponse> send(HttpRequest request) override;
  TransportOp<void> refresh() override;

 private:
  auth::AccessTokenSourcePtr tokens_;
  HttpTransportPtr inner_;
};

}  // namespace orlin::rest::graph
