#pragma once
// The pieces of a standalone sign-in's authorization-code flow for native applications:
// PKCE with S256 (RFC 7636) and the loopback redirect of RFC 8252 §7.3.
//
//  * `bind_loopback`: a listener on 127.0.0.1 at a port the system picks, and its redirect
//    URI "http://127.0.0.1:<port>" (no path, never "localhost").
//  * `await_redirect`: serves the listener until the browser brings the redirect. Only a
//    GET of the redirect path carrying the expected `state` together with a non-empty
//    `code` gets the success page and ends the wait with the code; such a GET with `error=`
//    gets a failure page and ends the sign-in with AuthError::OAuth; any other request (a
//    stray "/favicon.ico", another method, an empty code, a wrong or missing state, another
//    local process) gets a 404 and the wait goes on. A request is judged once its line
//    and headers are whole (at most 8192 bytes), however many segments they came in; a
//    connection that has not sent them within 10 s is judged on a whole request line, or
//    turned away. Connections are served concurrently, so a client that connects and
//    stays silent blocks nobody. No time limit of its own: the sign-in bounds it (300 s). The listener and every
//    connection are closed when it returns or is abandoned.
//  * `random_state` / `PkceChallenge`: from the operating system's random source only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth_error.h"
#include "core/result.h"

namespace orlin::auth {

// The path a browser requests for the redirect URI, which has none (RFC 3986 §6.2.3).
inline constexpr std::string_view kRedirectPath = "/";

struct LoopbackListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string redirect_uri;
};

boost::asio::awaitable<Result<LoopbackListener, AuthError>> bind_loopback();

struct Redirect {
  std::string code;
  std::optional<std::string> state;
  bool operator==(const Redirect&) const = default;
};

// How one request to the listener is answered and whether it ends the wait.
struct RedirectVerdict {
  std::string response;                                // bytes written back
  std::optional<Result<Redirect, AuthError>> outcome;  // set: the wait ends with it
};
RedirectVerdict judge_redirect_request(std::string_view request, std::string_view expected_state);

boost::asio::awaitable<Result<Redirect, AuthError>> await_redirect(LoopbackListener listener,
                                                                   std::string expected_state);

// 16 random bytes, base64url without padding (22 characters).
std::string random_state();

struct PkceChallenge {
  std::string verifier;   // 43 base64url characters for 32 bytes
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
  static PkceChallenge generate();
  static PkceChallenge from_random_bytes(std::span<const std::uint8_t> bytes);
  bool operator==(const PkceChallenge&) const = default;
};

}  // namespace orlin::auth
