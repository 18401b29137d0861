/*
 * Drives the tracker through runs of failures and successes and checks the count, the stored error
 * and the status event. One test walks an account across the threshold and back to a clean state;
 * the other covers the first failure and the upper limit of the count, which it reaches by seeding
 * a streak.
 */
#include "sync/folder_discovery.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orlin::sync {
namespace {

using core::ProviderError;

// Returns "none" when there is no event, so a single string comparison covers both the absence of
// an event and its exact JSON.
std::string degraded_json(const FolderDiscoveryTracker& t, std::string_view key) {
  auto event = t.degraded_status(key);
  return event ? core::to_json(core::EngineEvent(*event)) : "none";
}

TEST(FolderDiscoveryTracker, DegradesFromTheThirdFailureInARow) {
  FolderDiscoveryTracker t;
  EXPECT_EQ(t.record_failure("a1", ProviderError::network("timed out")), 1u);
  EXPECT_EQ(degraded_json(t, "a1"), "none");
  EXPECT_EQ(t.record_failure("a1", ProviderError::network("timed out")), 2u);
  EXPECT_EQ(degraded_json(t, "a1"), "none");
  EXPECT_EQ(t.record_failure("a1", ProviderError::network("timed out")), 3u);
  EXPECT_EQ(degraded_json(t, "a1"),
            "{\"event\":\"sync_status\",\"account_id\":\"a1\",\"state\":{\"state\":"
            "\"folder_error\",\"message\":\"folder discovery: network error: timed out "
            "(stuck \u2014 3 consecutive discoveries failed, folder set is frozen)\","
            "\"failed_folders\":0}}");

  // The message follows the latest error and count; the folder names are handed back but
  // not counted.
  const std::vector<std::string> folders = {"Work", "Old"};
  // The event returned with the failure and the one asked for afterwards must be equal, as both
  // are built from the same stored streak. Two folder names go in, yet the event still reports 0.
  auto fourth = t.note_failure("a1", folders, ProviderError::remote("LIST refused"));
  EXPECT_EQ(fourth.streak, 4u);
  EXPECT_EQ(fourth.failed_folders, folders);
  ASSERT_TRUE(fourth.degraded.has_value());
  EXPECT_EQ(*fourth.degraded, *t.degraded_status("a1"));
  EXPECT_EQ(std::get<core::sync_state::FolderError>(fourth.degraded->state),
            (core::sync_state::FolderError{
                "folder discovery: provider rejected the request: LIST refused (stuck \u2014 4 "
                "consecutive discoveries failed, folder set is frozen)",
                0}));

  // Other accounts are independent; a success clears the streak completely.
  EXPECT_EQ(t.record_failure("a2", ProviderError::network("x")), 1u);
  t.record_success("a1");
  EXPECT_EQ(degraded_json(t, "a1"), "none");
  EXPECT_EQ(t.streak("a1"), nullptr);
  // Counting from 1 again shows that success erased the streak rather than lowering it; "a2" keeps
  // its own count of 1.
  EXPECT_EQ(t.record_failure("a1", ProviderError::network("x")), 1u);
  EXPECT_EQ(t.streak("a2")->failures, 1u);

  t.record_success("never-failed");
  EXPECT_EQ(t.streak("never-failed"), nullptr);
}

TEST(FolderDiscoveryTracker, BelowThresholdNoteHasNoEventAndTheCountSaturates) {
  FolderDiscoveryTracker t;
  auto first = t.note_failure("a1", {}, ProviderError::auth("expired"));
  EXPECT_EQ(first.streak, 1u);
  EXPECT_FALSE(first.degraded.has_value());

  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Seeded one below the limit, the first failure reaches 4294967295 and the second stays there.
  // The error text must still change to the latest one, because only the count is capped.
  t.seed_for_testing("a1", DiscoveryStreak{"old", kMax - 1});
  EXPECT_EQ(t.record_failure("a1", ProviderError::network("x")), kMax);
  EXPECT_EQ(t.record_failure("a1", ProviderError::network("y")), kMax);
  EXPECT_EQ(t.streak("a1")->last_error, "network error: y");
  EXPECT_NE(degraded_json(t, "a1").find("4294967295 consecutive"), std::string::npos);
}

}  // namespace
}  // namespace orlin::sync
