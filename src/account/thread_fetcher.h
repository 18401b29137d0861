#pragma once
// Fetches the messages of several threads from one provider with a bounded number of
// fetches in flight, handing the results over in the order they complete. Used by body
// enrichment and the attachment-details backfill of an account runtime.
//
// Up to `limit` workers run as tasks of their own on the caller's executor (the provider
// allows several fetches at once), started when the caller first asks for a result; each
// starts the next thread (in the order given) as soon as its last fetch ended, also while
// the caller is still busy with an earlier result, so the server answers the next threads
// while the caller stores the last ones. With `ahead`, a thread is started only while fewer
// than `ahead` results wait for the caller (fetched or being fetched), which bounds what a
// slow caller holds in memory. Destroying the fetcher abandons the fetches still running
// (they are aborted and their results dropped). One coroutine uses a fetcher.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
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
                std::vector<core::ThreadId> thread_ids, std::size_t limit,
                std::size_t ahead = std::numeric_limits<std::size_t>::max());
  ~ThreadFetcher();
  ThreadFetcher(const ThreadFetcher&) = delete;
  ThreadFetcher& operator=(const ThreadFetcher&) = delete;

  // The next fetch to complete, starting fetches (in the order given) up to the limit
  // first; none once every fetch has been handed out.
  boost::asio::awaitable<std::optional<FetchedThread>> next();

  // A fetch that has already completed, without waiting; none when no result is waiting
  // (or the fetches have not been started by next() yet).
  std::optional<FetchedThread> next_ready();

  // Whether every thread's result has been handed out.
  bool exhausted() const;

  // The threads to fetch and the index of the next one to start, shared with the workers.
  struct Queue {
    std::vector<core::ThreadId> ids;  // set before the workers start, then only read
    std::mutex mutex;
    std::size_t next = 0;     // guarded by mutex
    std::size_t allowed = 0;  // guarded by mutex: threads below this index may start
    // Guarded by mutex: workers waiting for `allowed` to grow, each woken by one send.
    std::vector<core::UnboundedSender<bool>> parked;
  };

 private:
  // Counts a result handed out and lets waiting workers start the threads it made room for.
  void handed_out_one();

  boost::asio::any_io_executor ex_;
  core::MailProviderPtr provider_;
  std::shared_ptr<Queue> queue_;
  bool started_ = false;
  std::size_t handed_out_ = 0;
  std::size_t limit_;
  std::size_t ahead_;
  core::UnboundedChannel<FetchedThread> done_;
  std::vector<core::JoinHandle<void>> tasks_;
};

}  // namespace orlin::account
