/*
 * A coroutine under test is started on an io_context of its own, driven to its end there, and its
 * result handed back as a plain value. With the scripted transport a test first queues answers and
 * failures, then runs code that calls request, then reads back the recorded calls. Queue and
 * record share one mutex.
 */
#pragma once
// Helpers of the calendar tests: running a calendar coroutine to completion on a test
// context, and a scripted in-memory `CalDavHttp` that records what it was asked.

#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>

#include "calendar/transport.h"
#include "testing/async.h"

namespace orlin::calendar::testsupport {

template <class T>
CalResult<T> run(boost::asio::awaitable<CalResult<T>> op) {
  boost::asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  // Both layers must hold a value before the double dereference below; an operation that did not
  // finish becomes an ordinary CalError.
  if (!out || !*out) return fail(CalError::other("the operation did not finish"));
  return std::move(**out);
}

struct Request {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::optional<std::string> header(std::string_view name) const {
    // Names are compared with their letter case, and the first match wins.
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Answers queued per call, in order; with none left, answers 599.
class ScriptedHttp final : public CalDavHttp {
 public:
  void answer(std::uint16_t status, std::string body = "", std::optional<std::string> etag = {},
              std::optional<std::string> location = {}) {
    std::lock_guard lock(mutex_);
    // The record is filled in the order status, etag, location, body, which differs from the
    // parameter order.
    answers_.push_back(
        CalDavHttpResponse{status, std::move(etag), std::move(location), std::move(body)});
  }
  // Joins the back of the same queue: after answer(200) and then fail_next, the first call gets
  // 200 and the second the error.
  void fail_next(CalError e) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(e));
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  boost::asio::awaitable<CalResult<CalDavHttpResponse>> request(
      std::string method, std::string url, HttpHeaders headers,
      std::optional<std::string> body) override {
    std::variant<CalDavHttpResponse, CalError> next = CalDavHttpResponse{599, {}, {}, ""};
    {
      std::lock_guard lock(mutex_);
      // Recorded before an answer is picked, so failed and unscripted calls are listed too.
      requests_.push_back({method, url, headers, body});
      if (!answers_.empty()) {
        next = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (auto* e = std::get_if<CalError>(&next)) co_return fail(std::move(*e));
    co_return std::get<CalDavHttpResponse>(std::move(next));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::variant<CalDavHttpResponse, CalError>> answers_;
  std::vector<Request> requests_;
};

}  // namespace orlin::calendar::testsupport
