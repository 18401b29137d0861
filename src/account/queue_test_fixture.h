#pragma once
// A queue over an in-memory database on a manual clock, and small builders of tasks and
// schedule rows, for the tests of the queue, snooze and send-later modules.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "account/offline_op_queue.h"
#include "core/provider/task.h"
#include "store/opqueue_store.h"

namespace orlin::account::testing {

inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

struct QueueTest : ::testing::Test {
  core::ManualClock clock{core::Clock::WallTime(std::chrono::milliseconds(kStartMs))};
  OfflineOpQueuePtr queue = OfflineOpQueue::open_in_memory(clock).value();

  std::vector<store::OpQueueRow> rows(const std::string& account, std::string_view status) {
    auto l = queue->lock();
    return l->list_by_status(account, status).value();
  }
  // Every row of the account whatever its status, by id.
  std::vector<store::OpQueueRow> all_rows(const std::string& account) {
    std::vector<store::OpQueueRow> out;
    for (std::string_view s : {"pending", "in_flight", "scheduled", "send_claimed",
                               "awaiting_confirm", "failed", "dead"}) {
      for (auto& r : rows(account, s)) out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }
  // A schedule row written as it is given (no checks), due at `due_ms`.
  std::int64_t insert_scheduled(const std::string& account, const std::string& envelope,
                                const std::string& target, const std::string& key,
                                std::int64_t due_ms) {
    auto l = queue->lock();
    return l->insert_scheduled(store::NewOp{account, envelope, target, key}, due_ms).value();
  }
};

}  // namespace orlin::account::testing
