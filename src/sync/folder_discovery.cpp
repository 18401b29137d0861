/*
 * Keeps one streak of failed discoveries per account and builds the folder_error status from it.
 * Both ways of recording a failure go through note_failure(), which attaches the event once the
 * streak is long enough; degraded_status() rebuilds the same event later from the stored streak.
 * An account without an entry has no failures to report.
 */
#include "sync/folder_discovery.h"

#include <fmt/format.h>

#include <limits>

namespace orlin::sync {
namespace {

// "sync_status" with state folder_error. `failed_folders` is 0: a stuck discovery has no
// folder list to count, whatever folder names the failure named.
core::engine_event::SyncStatus degraded_event(std::string_view account_id,
                                              const DiscoveryStreak& s) {
  return core::engine_event::SyncStatus{
      core::AccountId{std::string(account_id)},
      core::sync_state::FolderError{
          fmt::format("folder discovery: {} (stuck \u2014 {} consecutive discoveries failed, "
                      "folder set is frozen)",
                      s.last_error, s.failures),
          0}};
}

}  // namespace

std::uint32_t FolderDiscoveryTracker::record_failure(std::string_view account_id,
                                                     const core::ProviderError& error) {
  return note_failure(account_id, {}, error).streak;
}

DiscoveryFailure FolderDiscoveryTracker::note_failure(std::string_view account_id,
                                                      std::span<const std::string> failed_folders,
                                                      const core::ProviderError& error) {
  std::string text = error.text();
  auto it = streaks_.find(account_id);
  if (it == streaks_.end()) {
    // A first failure starts at 1; `it` then points at the new entry, so the code below reads the
    // streak the same way in both branches.
    it = streaks_.emplace(std::string(account_id), DiscoveryStreak{std::move(text), 1}).first;
  } else {
    // Stopping at the maximum matters: wrapping to 0 would put the streak below the threshold and
    // silence the event.
    if (it->second.failures < std::numeric_limits<std::uint32_t>::max()) ++it->second.failures;
    it->second.last_error = std::move(text);
  }
  DiscoveryFailure out;
  out.failed_folders.assign(failed_folders.begin(), failed_folders.end());
  out.streak = it->second.failures;
  // Set on the third failure and on each later one, not just when the threshold is crossed.
  if (out.streak >= kDiscoveryDegradedAfter) out.degraded = degraded_event(account_id, it->second);
  return out;
}

void FolderDiscoveryTracker::record_success(std::string_view account_id) {
  if (auto it = streaks_.find(account_id); it != streaks_.end()) streaks_.erase(it);
}

std::optional<core::engine_event::SyncStatus> FolderDiscoveryTracker::degraded_status(
    std::string_view account_id) const {
  const DiscoveryStreak* s = streak(account_id);
  if (s == nullptr || s->failures < kDiscoveryDegradedAfter) return std::nullopt;
  return degraded_event(account_id, *s);
}

const DiscoveryStreak* FolderDiscoveryTracker::streak(std::string_view account_id) const {
  // The pointer handed out refers into the map, so it must not be used after the account's streak
  // is cleared.
  auto it = streaks_.find(account_id);
  return it == streaks_.end() ? nullptr : &it->second;
}

void FolderDiscoveryTracker::seed_for_testing(std::string_view account_id, DiscoveryStreak streak) {
  streaks_.insert_or_assign(std::string(account_id), std::move(streak));
}

}  // namespace orlin::sync
