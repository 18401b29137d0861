#pragma once
// Counts consecutive failed folder discoveries per account and, from the third failure in a
// row on, reports that discovery is stuck and the account's folder set is frozen.
//
// The account runtime's sync cycle calls record_failure (or note_failure) after a failed
// discovery, record_success after a good one, and degraded_status when it reports its
// state. A success clears the streak; the count saturates at the largest 32-bit value.
// A plain in-memory value owned by one account runtime; a restart forgets every streak.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/events.h"
#include "core/provider/error.h"

namespace orlin::sync {

// A streak of this many failures or more is degraded.
inline constexpr std::uint32_t kDiscoveryDegradedAfter = 3;

struct DiscoveryStreak {
  std::string last_error;      // the display text of the error that ended the last discovery
  std::uint32_t failures = 0;  // at least 1 while the streak exists

  bool operator==(const DiscoveryStreak&) const = default;
};

struct DiscoveryFailure {
  std::vector<std::string> failed_folders;  // a copy of the names given
  // The "sync_status" folder_error event once the streak is degraded.
  std::optional<core::engine_event::SyncStatus> degraded;
  std::uint32_t streak = 0;
};

class FolderDiscoveryTracker {
 public:
  // Records a failure; the new streak.
  std::uint32_t record_failure(std::string_view account_id, const core::ProviderError& error);
  // Records a failure; the new streak, the degraded event when the streak reached the
  // threshold, and the given folder names.
  DiscoveryFailure note_failure(std::string_view account_id,
                                std::span<const std::string> failed_folders,
                                const core::ProviderError& error);
  // Clears the account's streak, if any.
  void record_success(std::string_view account_id);
  // The degraded event while the account's streak is at the threshold or beyond.
  std::optional<core::engine_event::SyncStatus> degraded_status(std::string_view account_id) const;

  // The account's streak, if it has one.
  const DiscoveryStreak* streak(std::string_view account_id) const;

  // Puts a streak in place directly, so that tests can start near the saturation point.
  void seed_for_testing(std::string_view account_id, DiscoveryStreak streak);

 private:
  std::map<std::string, DiscoveryStreak, std::less<>> streaks_;
};

}  // namespace orlin::sync
