#pragma once
// The daemon's client of the push relay, the outside HTTPS service that collects the mail
// providers' push notifications and hands them to the daemon per relay session.
//
//  * `RelayCredential`: the one relay origin and bearer token the host installs; shared by
//    every push of the daemon. A refused value leaves the installed one in place.
//  * `endpoint_valid` / `safe_id`: what an origin (scheme and authority, nothing more) and
//    an identifier exchanged with the relay may look like.
//  * `RelayTransport`: sends a request only to the installed origin's "/push/v1/" paths,
//    with the installed bearer in place of any the request carried. The credential is read
//    (and copied) per request, never held across the network exchange, so a bearer the host
//    replaces is used from the next request on, and a push started under an older origin
//    is refused once the origin changes.
//  * `relay_call`: one call with its time limit (35 s), its expected status, its body limit
//    (16384 bytes; a 204 body is never read) and one error value whose text
//    `RelayCallError::message` gives.
//
// Thread safety: the credential takes a shared lock per read and an exclusive one to
// replace; a `RelayTransport` may be used by one push at a time (its inner transport keeps
// the 50 ms spacing of request starts).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "rest/https_client.h"

namespace orlin::push {

inline constexpr std::string_view kRelayPathPrefix = "/push/v1/";
inline constexpr std::size_t kRelayBodyLimit = 16384;
inline constexpr auto kRelayCallLimit = std::chrono::seconds(35);

// "https://" and an authority: at least 9 bytes, no "/", "?", "#", "@", "\", no control
// byte, space or DEL after the scheme. Bytes outside ASCII are allowed.
bool endpoint_valid(std::string_view text);
// 1 to 256 bytes of ASCII letters, digits, "-" and "_".
bool safe_id(std::string_view text);

class RelayCredential {
 public:
  struct Installed {
    std::string origin;  // trimmed
    std::string bearer;  // exactly as the host sent it
  };

  // The origin is trimmed of white space; the bearer must be 1 to 256 printable ASCII
  // bytes without space. A refusal's text says which one was wrong.
  Result<void, std::string> set(std::string_view origin, std::string_view bearer);
  std::optional<std::string> origin() const;
  std::optional<Installed> installed() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<Installed> value_;  // guarded by mutex_
};
using RelayCredentialPtr = std::shared_ptr<RelayCredential>;

inline constexpr std::string_view kCredentialMissing = "push relay credential not installed";
inline constexpr std::string_view kOriginMismatch = "relay request origin mismatch";

class RelayTransport final : public rest::HttpsTransport {
 public:
  // Over the HTTPS client with the compiled-in roots and pins, no proxy, a 30 s budget and
  // 50 ms between request starts.
  explicit RelayTransport(RelayCredentialPtr credential);
  // Over the given transport (tests reach a loopback relay with their own authority).
  RelayTransport(RelayCredentialPtr credential, rest::HttpsTransportPtr inner);

  // Refusals (no credential, a URL outside the installed origin's relay paths) are `Auth`
  // errors carrying their text; otherwise the inner transport's answer or error.
  rest::TransportOp<rest::HttpResponse> send(rest::HttpsRequest request) override;

 private:
  RelayCredentialPtr credential_;
  rest::HttpsTransportPtr inner_;
};
using RelayTransportPtr = std::shared_ptr<RelayTransport>;

struct RelayCallError {
  enum class Kind : std::uint8_t { Status, Timeout, Transport, TooLarge, BadJson };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Status only

  // The text shown to the host, for a call that expected `expected`.
  std::string message(std::uint16_t expected) const;
  bool operator==(const RelayCallError&) const = default;
};

// Sends `request` under the 35 s limit of `clock` and judges the answer: another status
// than `expected` is `Status`; 204 gives JSON null unread; a body above 16384 bytes is
// `TooLarge`; otherwise the parsed body or `BadJson`. A transport failure's own text is not
// kept. `transport` and `clock` must outlive the call.
boost::asio::awaitable<Result<core::json::Value, RelayCallError>> relay_call(
    rest::HttpsTransport& transport, core::Clock& clock, rest::HttpsRequest request,
    std::uint16_t expected);

}  // namespace orlin::push
