#pragma once
// Fetches the messages of several threads from one provider with a bounded number of
// fetches in flight, handing the results over in the order they complete. Used by body
// enrichment and the attachment-details backfill of an account runtime.
//
// Up to `limit` workers run as tasks of their own on the caller's executor (the provider
// allows several fetches at once), started when the caller first asks for a result; each
// starts the next thread (in the order given) as soon as its last fetch ended, also while
// the caller is still busy with an earlier result, so the server answers the next threads
// while the caller stores the last ones. Destroying the fetcher abandons the fetches still
// running (they are aborted and their results dropped). One coroutine uses a fetcher.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/provider/model.h"
#include "core/provider/provider.h"
#include "core/runtime.h"

namespace orlin::account {

struct FetchedThread {
  core::ThreadId thread_id;
  Result<std::vector<core::Message>, core::ProviderError> messages;
};

class ThreadFetcher {
 public:
  ThreadFetcher(boost::asio::any_io_executor ex, core::MailProviderPtr provider,
                std::vector<core::ThreadId> thread_ids, std::size_t limit);
  ~ThreadFetcher();
  ThreadFetcher(const ThreadFetcher&) = delete;
  ThreadFetcher& operator=(const ThreadFetcher&) = delete;

  // The next fetch to complete, starting fetches (in the order given) up to the limit
  // first; none once every fetch has been handed out.
  boost::asio::awaitable<std::optional<FetchedThread>> next();

  // The threads to fetch and the index of the next one to start, shared with the workers.
  struct Queue {
    std::vector<core::ThreadId> ids;
    std::atomic<std::size_t> next{0};
  };

 private:
  boost::asio::any_io_executor ex_;
  core::MailProviderPtr provider_;
  std::shared_ptr<Queue> queue_;
  bool started_ = false;
  std::size_t handed_out_ = 0;
  std::size_t limit_;
  core::UnboundedChannel<FetchedThread> done_;
  std::vector<core::JoinHandle<void>> tasks_;
};

}  // namespace orlin::account
