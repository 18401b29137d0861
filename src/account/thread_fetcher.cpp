#include "account/thread_fetcher.h"

#include <utility>

namespace orlin::account {
namespace {

// One of the fetcher's workers: fetches the next thread not yet started, hands its result
// over and goes on with the next, until every thread has been started.
boost::asio::awaitable<void> fetch_each(core::MailProviderPtr provider,
                                        std::shared_ptr<ThreadFetcher::Queue> queue,
                                        core::UnboundedSender<FetchedThread> done) {
  for (;;) {
    const std::size_t i = queue->next.fetch_add(1);
    if (i >= queue->ids.size()) co_return;
    auto messages = co_await provider->fetch_thread_messages(queue->ids[i]);
    done.send(FetchedThread{queue->ids[i], std::move(messages)});
  }
}

}  // namespace

ThreadFetcher::ThreadFetcher(boost::asio::any_io_executor ex, core::MailProviderPtr provider,
                             std::vector<core::ThreadId> thread_ids, std::size_t limit)
    : ex_(ex),
      provider_(std::move(provider)),
      queue_(std::make_shared<Queue>()),
      limit_(limit == 0 ? 1 : limit),
      done_(core::make_unbounded_channel<FetchedThread>(ex)) {
  queue_->ids = std::move(thread_ids);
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
  if (handed_out_ >= queue_->ids.size()) co_return std::nullopt;
  // The fetcher keeps a sender itself, so the channel never ends while fetches run.
  auto got = co_await done_.receiver.recv();
  ++handed_out_;
  co_return std::move(got);
}

}  // namespace orlin::account
