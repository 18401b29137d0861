#pragma once
// Collects the daemon's log lines for one test: installed as the log sink while it lives,
// removed again when it goes. Lines may arrive from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace orlin::testing {

struct CapturedLog {
  CapturedLog() {
    set_log_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~CapturedLog() { set_log_sink_for_testing({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The lines so far.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // The lines so far; the next call sees only newer ones.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }

  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace orlin::testing
