#include "account/thread_fetcher.h"

#include <utility>

namespace orlin::account {
namespace {

boost::asio::awaitable<void> fetch_one(core::MailProviderPtr provider, core::ThreadId id,
                                       core::UnboundedSender<FetchedThread> done) {
  auto messages = co_await provider->fetch_thread_messages(id);
  done.send(FetchedThread{std::move(id), std::move(messages)});
}

}  // namespace

ThreadFetcher::ThreadFetcher(boost::asio::any_io_executor ex, core::MailProviderPtr provider,
                             std::vector<core::ThreadId> thread_ids, std::size_t limit)
    : ex_(ex),
      provider_(std::move(provider)),
      ids_(std::move(thread_ids)),
      limit_(limit == 0 ? 1 : limit),
      done_(core::make_unbounded_channel<FetchedThread>(ex)) {}

ThreadFetcher::~ThreadFetcher() {
  for (auto& t : tasks_) t.abort();
}

boost::asio::awaitable<std::optional<FetchedThread>> ThreadFetcher::next() {
  while (running_ < limit_ && started_ < ids_.size()) {
    tasks_.push_back(core::spawn(ex_, fetch_one(provider_, ids_[started_], done_.sender)));
    ++started_;
    ++running_;
  }
  if (running_ == 0) co_return std::nullopt;
  // The fetcher keeps a sender itself, so the channel never ends while fetches run.
  auto got = co_await done_.receiver.recv();
  --running_;
  co_return std::move(got);
}

}  // namespace orlin::account
