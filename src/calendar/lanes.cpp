#include "calendar/lanes.h"

namespace orlin::calendar {

namespace {

boost::asio::awaitable<void> run_lane(
    boost::asio::any_io_executor executor,
    core::UnboundedReceiver<std::shared_ptr<CalendarRemoteLanes::Job>> jobs) {
  while (auto job = co_await jobs.recv()) {
    // Its own task: a job that throws takes the panic path and the lane goes on.
    auto handle = core::spawn(executor, std::move(**job));
    auto outcome = co_await handle.join();
    (void)outcome;
  }
}

}  // namespace

CalendarRemoteLanes::CalendarRemoteLanes(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
}

void CalendarRemoteLanes::submit(const std::string& key, Job job) const {
  std::lock_guard lock(state_->mutex);
  auto boxed = std::make_shared<Job>(std::move(job));
  auto it = state_->lanes.find(key);
  // A lane whose task has ended refuses the job: a new lane takes it.
  if (it != state_->lanes.end() && it->second.send(boxed)) return;
  auto channel = core::make_unbounded_channel<std::shared_ptr<Job>>(state_->executor);
  auto sender = channel.sender;
  core::spawn(state_->executor, run_lane(state_->executor, std::move(channel.receiver)));
  sender.send(std::move(boxed));
  state_->lanes.insert_or_assign(key, std::move(sender));
}

}  // namespace orlin::calendar
