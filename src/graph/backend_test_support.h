#pragma once
// Fakes of the Graph backend tests: a transport that answers from a route function (after
// any queued answers) and logs every request, a sleeper that records its waits, and a
// runner for backend coroutines.
//
// With `stream_to_sinks` set the transport streams as the TLS one does: a successful
// answer's body goes to the request's sink in pieces of `kStreamPiece` bytes, a refused
// piece ends the read as a failure after the head was written, and `streamed` counts the
// bytes handed on before that.

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graph/backend.h"
#include "rest/graph_http.h"
#include "testing/async.h"

namespace orlin::graph::test {

using rest::graph::HttpRequest;
using rest::graph::HttpResponse;
using rest::graph::TransportError;

inline constexpr std::string_view kRoot = "https://graph.microsoft.com/v1.0/me";

struct RouteTransport final : rest::graph::HttpTransport {
  using Answer = Result<HttpResponse, TransportError>;
  std::function<Answer(const HttpRequest&)> route = [](const HttpRequest&) -> Answer {
    return HttpResponse{"{}", std::nullopt, 200};
  };
  std::deque<Answer> queued;
  std::vector<HttpRequest> log;
  int refreshes = 0;
  std::optional<TransportError> refresh_error;
  static constexpr std::size_t kStreamPiece = 65'536;
  bool stream_to_sinks = false;
  std::size_t streamed = 0;

  rest::graph::TransportOp<HttpResponse> send(HttpRequest request) override {
    log.push_back(request);
    Answer a = route_answer(request);
    if (!stream_to_sinks || !request.body_sink || !a || a->status < 200 || a->status > 299) {
      co_return a;
    }
    request.body_sink->restart();
    for (std::size_t at = 0; at < a->body.size(); at += kStreamPiece) {
      const auto piece = std::string_view(a->body).substr(at, kStreamPiece);
      if (!request.body_sink->take(piece)) {
        co_return fail(TransportError::indeterminate("the sink refused the answer"));
      }
      streamed += piece.size();
    }
    a->body.clear();
    co_return a;
  }
  Answer route_answer(const HttpRequest& request) {
    if (queued.empty()) return route(request);
    auto a = std::move(queued.front());
    queued.pop_front();
    return a;
  }
  rest::graph::TransportOp<void> refresh() override {
    ++refreshes;
    if (refresh_error) co_return fail(*refresh_error);
    co_return Result<void, TransportError>{};
  }
  // URLs with the mailbox root cut off.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : log) {
      out.push_back(r.url.starts_with(kRoot) ? r.url.substr(kRoot.size()) : r.url);
    }
    return out;
  }
};

inline HttpResponse ok(std::string body) {
  return HttpResponse{std::move(body), std::nullopt, 200};
}
inline HttpResponse status(std::uint16_t s, std::string body = {}) {
  return HttpResponse{std::move(body), std::nullopt, s};
}

struct RecordingSleeper final : rest::graph::Sleeper {
  std::vector<std::chrono::nanoseconds> waits;
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    waits.push_back(d);
    co_return;
  }
};

template <class T, class E>
Result<T, E> run(boost::asio::awaitable<Result<T, E>> op) {
  boost::asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  if (!out || !*out) std::abort();
  return std::move(**out);
}

template <class T>
T run_plain(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  if (!out || !*out) std::abort();
  return std::move(**out);
}

struct Rig {
  std::shared_ptr<RouteTransport> transport = std::make_shared<RouteTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  core::ManualClock clock;
  std::shared_ptr<GraphBackend> backend;
  explicit Rig(std::optional<std::string> mailbox = std::nullopt) {
    backend = std::make_shared<GraphBackend>(core::AccountId{"acct"}, transport, std::move(mailbox),
                                             clock);
    backend->set_sleeper(sleeper);
  }
};

}  // namespace orlin::graph::test
