#include "auth/loopback.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "auth/codec.h"
#include "auth/url.h"
#include "core/runtime.h"
#include "core/text.h"

namespace orlin::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRequestRead = 8192;
// How long a connection has to deliver its request line and headers; a browser sends them
// at once, and a client that stays silent is turned away with a 404.
constexpr auto kRequestHeadWait = std::chrono::seconds{10};
constexpr std::string_view kSuccessBody =
    "<html><body><h2>Authentication complete \u2014 you can close this tab.</h2></body></html>";
constexpr std::string_view kFailureBody =
    "<html><body><h2>Sign-in failed \u2014 you can close this tab and try "
    "again.</h2></body></html>";

std::string page(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

const std::string& not_found_response() {
  static const std::string r =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return r;
}

// Without the OS random source there is no sign-in: no weaker source is ever used.
void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

using Outcome = Result<Redirect, AuthError>;

bool head_complete(std::string_view request) {
  return request.find("\r\n\r\n") != std::string_view::npos ||
         request.find("\n\n") != std::string_view::npos;
}

// Reads into `request` until the request line and headers are whole, the peer stops
// sending, or the bound is reached. A client may send a request in several TCP segments,
// so one read would judge only a prefix of it. `request` is shared so that what arrived is
// kept when the time limit cancels the read.
asio::awaitable<void> read_request_head(tcp::socket& socket,
                                        std::shared_ptr<std::string> request) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::array<char, 2048> chunk{};
  while (request->size() < kRequestRead && !head_complete(*request)) {
    const std::size_t room = std::min(chunk.size(), kRequestRead - request->size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), token);
    unwind_if_cancelled(ec);
    if (ec) co_return;
    request->append(chunk.data(), n);
  }
}

asio::awaitable<void> serve_one(tcp::socket socket, std::string expected_state,
                                core::Sender<Outcome> results) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto head = std::make_shared<std::string>();
  (void)co_await core::with_timeout(kRequestHeadWait, read_request_head(socket, head));
  std::string request = std::move(*head);
  // A request line cut off by the time limit or the bound could carry a cut-off code:
  // only a whole first line is judged.
  if (!head_complete(request) && request.find('\n') == std::string::npos) request.clear();
  RedirectVerdict verdict = judge_redirect_request(request, expected_state);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(verdict.response), token);
  unwind_if_cancelled(wec);
  (void)written;  // a browser that went away changes nothing about the outcome
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (verdict.outcome) (void)results.try_send(std::move(*verdict.outcome));
}

// Owns the listener: it is closed when the loop ends, on the loop's own executor.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::string expected_state,
                                  core::Sender<Outcome> results) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // Every connection is served by its own task; they go with the loop.
  struct Children {
    std::vector<core::JoinHandle<void>> handles;
    ~Children() {
      for (auto& h : handles) h.abort();
    }
  } children;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(token);
    unwind_if_cancelled(ec);
    if (ec) {
      (void)results.try_send(fail(AuthError::io_error(io_error_from(ec))));
      co_return;
    }
    children.handles.push_back(
        core::spawn(ex, serve_one(std::move(socket), expected_state, results)));
  }
}

}  // namespace

asio::awaitable<Result<LoopbackListener, AuthError>> bind_loopback() {
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) co_return fail(AuthError::io_error(io_error_from(ec)));
  std::string uri = "http://127.0.0.1:" + std::to_string(bound.port());
  co_return LoopbackListener{std::move(acceptor), std::move(uri)};
}

RedirectVerdict judge_redirect_request(std::string_view request, std::string_view expected_state) {
  if (!is_valid_utf8(request)) return {not_found_response(), std::nullopt};
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The method is the first word, the request target the second.
  std::string_view words[2];
  std::size_t i = 0;
  for (auto& word : words) {
    while (i < line.size() && core::white_space_len_at_front(line.substr(i)) > 0) {
      i += core::white_space_len_at_front(line.substr(i));
    }
    const std::size_t start = i;
    while (i < line.size() && core::white_space_len_at_front(line.substr(i)) == 0) ++i;
    word = line.substr(start, i - start);
  }
  const std::string_view method = words[0];
  const std::string_view target = words[1];
  // The browser brings the redirect as a GET of the redirect URI's path: a stray page
  // ("/favicon.ico?..."), a form posted by another page or program, or any other method
  // is not the redirect, whatever its query holds.
  const std::size_t q = target.find('?');
  if (method != "GET" || target.substr(0, q) != kRedirectPath) {
    return {not_found_response(), std::nullopt};
  }
  const auto params =
      parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  auto state = params.find("state");
  const bool state_matches = state != params.end() && state->second == expected_state;
  // An error ends the sign-in only when it carries this sign-in's state: any local page or
  // program can send the browser to the listener, and an unbound "error=" would let it
  // cancel a sign-in the user is in the middle of.
  if (auto e = params.find("error"); e != params.end() && state_matches) {
    auto d = params.find("error_description");
    return {page("400 Bad Request", kFailureBody),
            Outcome(fail(AuthError::oauth(e->second, d == params.end() ? "" : d->second)))};
  }
  auto code = params.find("code");
  if (code != params.end() && !code->second.empty() && state_matches) {
    return {page("200 OK", kSuccessBody), Outcome(Redirect{code->second, state->second})};
  }
  return {not_found_response(), std::nullopt};
}

asio::awaitable<Result<Redirect, AuthError>> await_redirect(LoopbackListener listener,
                                                            std::string expected_state) {
  const auto ex = co_await asio::this_coro::executor;
  auto ch = core::make_channel<Outcome>(ex, 4);
  auto loop = core::spawn(ex, accept_loop(std::move(listener.acceptor), std::move(expected_state),
                                          std::move(ch.sender)));
  // Abandoning the wait stops the listener and every connection with it.
  struct Stop {
    core::JoinHandle<void>& loop;
    ~Stop() { loop.abort(); }
  } stop{loop};
  auto got = co_await ch.receiver.recv();
  loop.abort();
  (void)co_await loop.join();
  if (!got) co_return fail(AuthError::loopback("the redirect listener stopped"));
  co_return std::move(*got);
}

std::string random_state() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  return base64url_nopad_encode(b);
}

PkceChallenge PkceChallenge::from_random_bytes(std::span<const std::uint8_t> bytes) {
  PkceChallenge p;
  p.verifier = base64url_nopad_encode(bytes);
  p.challenge = base64url_nopad_encode(sha256(p.verifier));
  return p;
}

PkceChallenge PkceChallenge::generate() {
  std::array<std::uint8_t, 32> b{};
  random_bytes(b);
  auto p = from_random_bytes(b);
  OPENSSL_cleanse(b.data(), b.size());
  return p;
}

}  // namespace orlin::auth
