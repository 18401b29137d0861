/*
 * Plays the provider's side of a push in memory, so a test can script registrations and inspect
 * them afterwards. A registration is recorded first, then it hangs, returns the oldest scripted
 * answer or makes up a grant, in that order of preference. One mutex guards the script and the
 * records, and the readers return copies, so tests may look while a push is running.
 */
#pragma once
// A `CloudPushProvider` for the push tests: answers registrations from a queue (or with a
// fresh grant of its own when the queue is empty), records what it was asked, and fails a
// stop when told to.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "push/cloud_push.h"

namespace orlin::push::test {

class FakePushProvider final : public CloudPushProvider {
 public:
  struct Registration {
    PushBootstrap bootstrap;
    std::optional<PushGrant> current;
    std::int64_t now_ms = 0;
  };

  explicit FakePushProvider(PushKind kind) : kind_(kind) {}

  PushKind kind() const override { return kind_; }

  boost::asio::awaitable<Result<PushGrant, core::ProviderError>> register_push(
      PushBootstrap bootstrap, std::optional<PushGrant> current, std::int64_t now_ms) override {
    std::optional<Result<PushGrant, core::ProviderError>> answer;
    core::Clock* hang = nullptr;
    {
      // The lock ends with this block, before the `co_await` below and before `registrations()`,
      // which locks the same non-recursive mutex again.
      std::lock_guard lock(mutex_);
      registrations_.push_back({bootstrap, current, now_ms});
      hang = hang_on_;
      if (!answers_.empty()) {
        // Taken even when the call is about to hang, so a hung registration uses up its answer.
        answer.emplace(std::move(answers_.front()));
        answers_.pop_front();
      }
    }
    if (hang) co_await hang->sleep_for(core::Clock::Duration::max());
    if (answer) co_return std::move(*answer);
    PushGrant grant;
    // The call is already recorded, so the first made-up id is 1001, or `sub-1001` for Graph.
    grant.grant_id = (kind_ == PushKind::Graph ? "sub-" : "") + std::to_string(1000 + registrations());
    if (kind_ == PushKind::Graph) grant.client_state = bootstrap.client_state;
    grant.expires_at_ms = now_ms + 7 * 24 * 3'600'000LL;
    // Renewal falls due 12 hours before the 7 days end, which is 156 hours after `now_ms`.
    grant.renew_at_ms = grant.expires_at_ms - 12 * 3'600'000LL;
    co_return grant;
  }

  boost::asio::awaitable<Result<void, core::ProviderError>> stop(PushGrant grant) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so `stops()` also counts refused stops.
    stops_.push_back(std::move(grant));
    if (fail_stop_) co_return fail(core::ProviderError::network("watch stop refused"));
    co_return Result<void, core::ProviderError>();
  }

  void answer(Result<PushGrant, core::ProviderError> a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  // Registrations from now on wait on `clock` forever (until cancelled).
  void hang(core::Clock* clock) {
    std::lock_guard lock(mutex_);
    hang_on_ = clock;
  }
  void fail_stop(bool on) {
    std::lock_guard lock(mutex_);
    fail_stop_ = on;
  }
  std::size_t registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
  }
  Registration registration(std::size_t i) const {
    std::lock_guard lock(mutex_);
    // `at` throws for an index that was not recorded yet.
    return registrations_.at(i);
  }
  std::vector<PushGrant> stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  PushKind kind_;
  mutable std::mutex mutex_;
  std::deque<Result<PushGrant, core::ProviderError>> answers_;
  std::vector<Registration> registrations_;
  std::vector<PushGrant> stops_;
  bool fail_stop_ = false;
  core::Clock* hang_on_ = nullptr;
};

}  // namespace orlin::push::test
