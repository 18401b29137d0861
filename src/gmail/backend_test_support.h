#pragma once
// Fakes of the Gmail backend tests: a transport that answers from a route function and logs
// every request (method, URL, body, bearer, retryable), a sleeper that records its waits,
// and a runner for backend coroutines.

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmail/backend.h"
#include "rest/gmail_http.h"
#include "testing/async.h"
#include "testing/fake_gmail.h"

namespace orlin::gmail::test {

using rest::gmail::HttpRequest;
using rest::gmail::HttpResponse;
using rest::gmail::TransportError;

struct RouteTransport final : rest::gmail::HttpTransport {
  using Answer = Result<HttpResponse, TransportError>;
  std::function<Answer(const HttpRequest&)> route;
  std::deque<Answer> queued;  // answered first, in order
  std::vector<HttpRequest> log;

  rest::gmail::TransportOp<HttpResponse> send(HttpRequest request) override {
    log.push_back(request);
    if (!queued.empty()) {
      auto a = std::move(queued.front());
      queued.pop_front();
      co_return a;
    }
    co_return route(request);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : log) {
      auto at = r.url.find("/users/me");
      out.push_back(at == std::string::npos ? r.url : r.url.substr(at + 9));
    }
    return out;
  }
};

// Routes every request to a fake Gmail mailbox.
inline std::function<RouteTransport::Answer(const HttpRequest&)> to_mailbox(testing::FakeGmail& g) {
  return [&g](const HttpRequest& r) -> RouteTransport::Answer {
    const std::string prefix = "https://gmail.googleapis.com";
    auto reply = g.handle(std::string(rest::method_word(r.method)), r.url.substr(prefix.size()));
    return HttpResponse{reply.body, reply.retry_after, static_cast<std::uint16_t>(reply.status)};
  };
}

struct RecordingSleeper final : rest::gmail::Sleeper {
  std::vector<std::chrono::nanoseconds> waits;
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    waits.push_back(d);
    co_return;
  }
};

template <class T>
Result<T, core::ProviderError> run(core::ProviderOp<T> op) {
  boost::asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  if (!out || !*out) return fail(core::ProviderError::remote("did not finish"));
  return std::move(**out);
}

struct Rig {
  std::shared_ptr<RouteTransport> transport = std::make_shared<RouteTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  core::ManualClock clock;
  std::shared_ptr<GmailBackend> backend;
  explicit Rig(std::optional<std::string> delegated = std::nullopt) {
    backend = std::make_shared<GmailBackend>(core::AccountId{"acct"}, transport,
                                             std::move(delegated), clock);
    backend->set_sleeper(sleeper);
    transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
      return HttpResponse{"{}", std::nullopt, 200};
    };
  }
};

}  // namespace orlin::gmail::test
