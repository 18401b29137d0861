#pragma once
// The calendar library's one HTTP operation, `CalDavHttp::request`, and its network
// implementation `TlsHttpTransport`: HTTP/1.1 over TLS, one request per connection
// (Connection: close), https:// only, one 30 s budget over connect, handshake, write and
// read, a 32 MiB answer ceiling, the account's TLS trust (custom authorities, pins, proxy)
// and, except for a transport made for public feeds, a non-empty Authorization header on
// every request. The status is never interpreted here. A transport holds only immutable
// data: one instance may serve any number of concurrent requests from any task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/account_trust.h"
#include "calendar/model.h"
#include "core/runtime.h"

namespace orlin::calendar {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct CalDavHttpResponse {
  std::uint16_t status = 0;
  std::optional<std::string> etag;      // ETag, trimmed, any status
  std::optional<std::string> location;  // 3xx only, and only "https://..." or "/..."
  std::string body;                     // UTF-8, invalid sequences replaced by U+FFFD
  bool operator==(const CalDavHttpResponse&) const = default;
};

class CalDavHttp {
 public:
  virtual ~CalDavHttp() = default;
  // One request; every status comes back as a response. Arguments are taken by value.
  virtual boost::asio::awaitable<CalResult<CalDavHttpResponse>> request(
      std::string method, std::string url, HttpHeaders headers,
      std::optional<std::string> body) = 0;
};
using CalDavHttpPtr = std::shared_ptr<CalDavHttp>;

// The answer bytes as a response record, or the framing failure's text.
Result<CalDavHttpResponse, std::string> parse_http_response(std::string_view raw);

class TlsHttpTransport final : public CalDavHttp {
 public:
  static constexpr std::uint64_t kMaxResponseBytes = 33'554'432;
  static constexpr std::chrono::seconds kBudget{30};

  // Compiled-in public roots, no account trust.
  static std::shared_ptr<TlsHttpTransport> create();
  // The same transport under an account's trust.
  std::shared_ptr<TlsHttpTransport> with_trust(auth::AccountTrustPtr trust) const;
  // The same transport, sending requests without Authorization (public ICS feeds only).
  std::shared_ptr<TlsHttpTransport> for_public_feed() const;
  // Tests: a smaller ceiling or budget, another clock.
  std::shared_ptr<TlsHttpTransport> with_limits(std::uint64_t max_response_bytes,
                                                core::Clock::Duration budget,
                                                core::Clock* clock) const;

  boost::asio::awaitable<CalResult<CalDavHttpResponse>> request(
      std::string method, std::string url, HttpHeaders headers,
      std::optional<std::string> body) override;

  std::uint64_t max_response_bytes() const { return max_response_bytes_; }

 private:
  std::uint64_t max_response_bytes_ = kMaxResponseBytes;
  auth::AccountTrustPtr trust_ = std::make_shared<const auth::AccountTrust>();
  core::Clock::Duration budget_ = kBudget;
  core::Clock* clock_ = &core::real_clock();
  bool require_authorization_ = true;
};

}  // namespace orlin::calendar
