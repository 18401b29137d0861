#pragma once
// Serial write lanes: remote calendar writes are read-modify-write sequences, so two
// writes of one calendar account must not overlap, while writes of different accounts
// need not wait for each other. One lane per key runs the jobs submitted under that key
// one after another, in submission order, each as a task of its own (a job that fails or
// throws does not end its lane). Handles are shared: copies use one lane map. submit may
// be called from any thread; it never waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime.h"

namespace orlin::calendar {

class CalendarRemoteLanes {
 public:
  using Job = boost::asio::awaitable<void>;

  // Lanes run on `executor` (the daemon's multi-threaded runtime).
  explicit CalendarRemoteLanes(boost::asio::any_io_executor executor);

  // Queues the job on the key's lane, creating the lane when there is none or its task has
  // ended. The job reports its own outcome.
  void submit(const std::string& key, Job job) const;

 private:
  struct State {
    boost::asio::any_io_executor executor;
    std::mutex mutex;
    // Jobs travel boxed, so a send to a lane that has ended gives the job back.
    std::map<std::string, core::UnboundedSender<std::shared_ptr<Job>>> lanes;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orlin::calendar
