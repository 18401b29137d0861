#include "account/thread_fetcher.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace orlin::account {
namespace {

// One of the fetcher's workers: fetches the next thread not yet started, hands its result
// over and goes on with the next, until every thread has been started. While the caller
// has as many results waiting as it allows, the worker parks until one is taken.
boost::asio::awaitable<void> fetch_each(core::MailProviderPtr provider,
                                        std::shared_ptr<ThreadFetcher::Queue> queue,
                                        core::UnboundedSender<FetchedThread> done) {
  auto wake = core::make_unbounded_channel<bool>(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::optional<std::size_t> take;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->next >= queue->ids.size()) break;
      if (queue->next < queue->allowed) {
        take = queue->next++;
      } else {
        queue->parked.push_back(wake.sender);
      }
    }
    if (!take) {
      // The worker holds a sender of its own, so the wait ends only with a wake-up.
      co_await wake.receiver.recv();
      continue;
    }
    auto messages = co_await provider->fetch_thread_messages(queue->ids[*take]);
    done.send(FetchedThread{queue->ids[*take], std::move(messages)});
  }
}

}  // namespace

ThreadFetcher::ThreadFetcher(boost::asio::any_io_executor ex, core::MailProviderPtr provider,
                             std::vector<core::ThreadId> thread_ids, std::size_t limit,
                             std::size_t ahead)
    : ex_(ex),
      provider_(std::move(provider)),
      queue_(std::make_shared<Queue>()),
      limit_(limit == 0 ? 1 : limit),
      ahead_(ahead == 0 ? 1 : ahead),
      done_(core::make_unbounded_channel<FetchedThread>(ex)) {
  queue_->ids = std::move(thread_ids);
  queue_->allowed = ahead_;
}

ThreadFetcher::~ThreadFetcher() {
  for (auto& t : tasks_) t.abort();
}

boost::asio::awaitable<std::optional<FetchedThread>> ThreadFetcher::next() {
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < limit_ && i < queue_->ids.size(); ++i) {
      tasks_.push_back(core::spawn(ex_, fetch_each(provider_, queue_, done_.sender)));
    }
  }
  if (exhausted()) co_return std::nullopt;
  // The fetcher keeps a sender itself, so the channel never ends while fetches run.
  auto got = co_await done_.receiver.recv();
  handed_out_one();
  co_return std::move(got);
}

std::optional<FetchedThread> ThreadFetcher::next_ready() {
  if (!started_ || exhausted()) return std::nullopt;
  auto got = done_.receiver.try_recv();
  if (!got) return std::nullopt;
  handed_out_one();
  return std::move(*got);
}

bool ThreadFetcher::exhausted() const { return handed_out_ >= queue_->ids.size(); }

void ThreadFetcher::handed_out_one() {
  ++handed_out_;
  std::vector<core::UnboundedSender<bool>> wake;
  {
    std::lock_guard lock(queue_->mutex);
    const std::size_t room = handed_out_ + ahead_;
    queue_->allowed = room < handed_out_ ? queue_->ids.size() : room;  // saturates
    wake.swap(queue_->parked);
  }
  for (const auto& w : wake) w.send(true);
}

}  // namespace orlin::account
