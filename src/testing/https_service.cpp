/*
 * Runs a small TLS server on one background thread, where each accepted connection gets a
 * coroutine that handshakes, reads a request, asks the handler for a reply and then writes, stalls
 * or closes as that reply says. The coroutines share the counters and the request record with the
 * test's thread under one mutex, and a condition variable wakes waiting calls when these change.
 * Connections that must stay open are parked in a list, which keeps their sockets alive after
 * their coroutine has ended. The constructor listens before it starts the thread, so clients can
 * connect as soon as it returns.
 */
#include "testing/https_service.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/text.h"

namespace orlin::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The scan starts after the first CRLF, which skips the request line. The stored head has no final
// CRLF, so its last line finds no `end`, takes the rest of the text and stops the loop. A header
// present with no value gives an empty string, not nullopt.
std::optional<std::string> HttpExchange::header(std::string_view name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        std::string_view(head).substr(start, end == std::string::npos ? head.npos : end - start);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (core::equals_ascii_ci(core::trim_white_space(line.substr(0, colon)), name)) {
        return std::string(core::trim_white_space(line.substr(colon + 1)));
      }
    }
    pos = end;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::http(int status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return raw(std::move(out));
}

struct HttpsService::Impl {
  // Declared first so that it is destroyed last: the acceptor and the held streams refer to it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  Handler handler;
  std::mutex mutex;
  std::condition_variable changed;
  bool stall_handshakes = false;
  std::size_t accepted = 0;
  std::size_t stalled_hellos = 0;
  std::vector<HttpExchange> requests;
  std::vector<std::shared_ptr<void>> held;

  asio::awaitable<void> serve(tcp::socket socket) {
    // Errors come back as values beside the result instead of being thrown, so a client that drops
    // out just ends its own coroutine.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    bool stall = false;
    {
      std::lock_guard lock(mutex);
      ++accepted;
      // Read once per connection, so switching the flag later does not change a connection already
      // accepted.
      stall = stall_handshakes;
    }
    changed.notify_all();
    if (stall) {
      // Never answers the ClientHello; notes that it arrived, so a test knows the client
      // is waiting in its handshake.
      auto held_socket = std::make_shared<tcp::socket>(std::move(socket));
      // Without this second owner the socket would close when the coroutine returns, and the
      // client would see a disconnect instead of a silent server.
      held.push_back(held_socket);
      char hello[512];
      auto [ec, got] = co_await held_socket->async_read_some(asio::buffer(hello), token);
      if (!ec && got > 0) {
        std::lock_guard lock(mutex);
        ++stalled_hellos;
      }
      changed.notify_all();
      co_return;
    }
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, token);
    if (hec) co_return;
    std::string data;
    auto [rec, n] =
        co_await asio::async_read_until(*stream, asio::dynamic_buffer(data), "\r\n\r\n", token);
    if (rec) co_return;
    HttpExchange ex;
    // `n` counts up to and including the blank line, but the read may have taken in more. With n =
    // 120 and 150 bytes read, the head is the first 116 and the body starts with the 30 bytes
    // already here.
    ex.head = data.substr(0, n - 4);
    std::size_t want = 0;
    if (auto cl = ex.header("Content-Length")) want = std::stoul(*cl);
    std::string body = data.substr(n);
    while (body.size() < want) {
      char buf[8192];
      auto [ec2, got] = co_await stream->async_read_some(asio::buffer(buf), token);
      // A client that ends early leaves a body shorter than announced; the handler still gets it
      // and it is still recorded.
      if (ec2) break;
      body.append(buf, got);
    }
    ex.body = std::move(body);
    const auto line_end = ex.head.find("\r\n");
    const std::string line = ex.head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 6 characters from
    // position 4.
    ex.method = line.substr(0, sp1);
    ex.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Called on the service thread without the mutex held. The request is recorded only
    // afterwards, so a test woken by `wait_for_requests` knows the handler has finished with it,
    // though the answer may not be written yet.
    ScriptedReply reply = handler(ex);
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(ex));
    }
    changed.notify_all();
    switch (reply.mode) {
      case ScriptedReply::Mode::StallAfterRequest:
        held.push_back(stream);
        co_return;
      case ScriptedReply::Mode::CloseAfterRequest:
        break;
      case ScriptedReply::Mode::Answer: {
        auto [wec, written] = co_await asio::async_write(*stream, asio::buffer(reply.bytes), token);
        (void)written;
        if (wec) co_return;
        if (reply.keep_open) {
          held.push_back(stream);
          co_return;
        }
        break;
      }
    }
    // Sends the closing alert and then waits for the client's own; skipping it makes the client
    // see TCP end without a TLS close.
    if (reply.close_notify) co_await stream->async_shutdown(token);
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(token);
      if (ec) co_return;
      // A coroutine of its own for each connection, so that a stalled or held one does not keep
      // others from being accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpsService::HttpsService(const TestCert& leaf, Handler handler, std::string address,
                           std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  SSL_CTX* ctx = impl_->tls.native_handle();
  SSL_CTX_use_certificate(ctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread runs the loop: `run` returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsService::~HttpsService() {
  // Makes `run` return without waiting for unfinished coroutines; otherwise the join would hang on
  // the endless accept loop.
  impl_->io.stop();
  impl_->thread.join();
}

void HttpsService::stall_handshakes(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_handshakes = on;
}

std::vector<HttpExchange> HttpsService::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsService::connections() {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool HttpsService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // The count runs from the start of the service, so a number already reached returns true without
  // waiting.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

bool HttpsService::wait_for_stalled_hellos(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->stalled_hellos >= n; });
}

bool HttpsService::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted >= n; });
}

}  // namespace orlin::testing
