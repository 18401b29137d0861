#include "imap/index_uid_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace orlin::imap {
namespace {

void expect_same(const UidSet& got, const std::set<std::uint32_t>& want) {
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.empty(), want.empty());
  EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()),
            std::vector<std::uint32_t>(want.begin(), want.end()));
}

TEST(UidSet, WordEdgesAndExtremes) {
  // UIDs on both sides of word boundaries, the first and last of the range, and the removal
  // of a word's last UID (its word goes) beside a neighbour that stays.
  UidSet set;
  std::set<std::uint32_t> want;
  for (std::uint32_t uid : {0u, 63u, 64u, 65u, 127u, 128u, 4'294'967'295u, 4'294'967'232u}) {
    EXPECT_TRUE(set.insert(uid));
    want.insert(uid);
  }
  EXPECT_FALSE(set.insert(64));
  expect_same(set, want);
  EXPECT_TRUE(set.contains(4'294'967'295u));
  EXPECT_FALSE(set.contains(4'294'967'294u));
  EXPECT_FALSE(set.contains(1));

  for (std::uint32_t uid : {128u, 63u, 0u, 4'294'967'295u}) {
    EXPECT_EQ(set.erase(uid), 1u);
    want.erase(uid);
    expect_same(set, want);
  }
  EXPECT_EQ(set.erase(128), 0u);
  EXPECT_EQ(set.erase(5'000), 0u);
  for (auto uid : std::vector<std::uint32_t>(want.begin(), want.end())) set.erase(uid);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  EXPECT_EQ(set, UidSet{});
}

TEST(UidSet, BehavesAsASortedSetUnderRandomOperations) {
  // Dense runs (a mailbox as synced, downwards as a backfill walks it) and scattered UIDs
  // (what expunges leave), checked against std::set after every step.
  std::mt19937 rng(29);
  for (std::uint32_t span : {200u, 5'000u, 1'000'000u}) {
    SCOPED_TRACE(span);
    UidSet set;
    std::set<std::uint32_t> want;
    for (int step = 0; step < 3'000; ++step) {
      const std::uint32_t uid = rng() % span;
      switch (rng() % 3) {
        case 0:
        case 1:
          EXPECT_EQ(set.insert(uid), want.insert(uid).second);
          break;
        default:
          EXPECT_EQ(set.erase(uid), want.erase(uid));
      }
      EXPECT_EQ(set.contains(uid), want.contains(uid));
      if (step % 300 == 0) expect_same(set, want);
    }
    expect_same(set, want);
  }
}

}  // namespace
}  // namespace orlin::imap
