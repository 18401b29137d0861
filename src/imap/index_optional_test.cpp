/*
 * Tests the edge values of the compact optional types, which reserve one value of the held type to
 * mean none. The first test covers texts, where a null handle and an empty string must both read
 * as present and empty. The second covers dates and sizes, where the reserved value itself is
 * passed in and must still read as present.
 */
#include "imap/index_optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orlin::imap {
namespace {

// The held value that marks none must never be what a present value reads back as.
TEST(CompactOptional, TextsKeepTheEmptyTextApartFromNone) {
  const OptionalText none;
  const OptionalText empty = SharedText();  // a null handle given as a value
  const OptionalText from_std = std::optional<std::string>("");
  const OptionalText word = SharedText("x");
  EXPECT_FALSE(none.has_value());
  for (const OptionalText* t : {&empty, &from_std}) {
    ASSERT_TRUE(t->has_value());
    EXPECT_TRUE((*t)->empty());
    EXPECT_EQ(**t, "");
    EXPECT_NE(*t, none);
    EXPECT_EQ(std::optional<std::string>(*t), std::optional<std::string>(""));
  }
  EXPECT_EQ(empty, from_std);
  EXPECT_NE(empty, word);
  EXPECT_EQ(word, "x");
  EXPECT_EQ(std::optional<std::string>(none), std::nullopt);
  EXPECT_EQ(none, std::optional<SharedText>());

  // Copies and resets of the empty text leave the others reading it.
  OptionalText copy = empty;
  {
    // A thousand copies of the empty text are made and destroyed before the checks below.
    std::vector<OptionalText> many(1000, empty);
  }
  copy.reset();
  EXPECT_FALSE(copy.has_value());
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value_or("y"), "");
  EXPECT_EQ(none.value_or("y"), "y");
}

TEST(CompactOptional, InstantsAndSizesAtTheEndsOfTheirRange) {
  const core::Instant lowest = core::Instant::min();
  const core::Instant epoch{};
  const OptionalInstant at_min = lowest;
  ASSERT_TRUE(at_min.has_value());
  // The lowest instant marks none, so it is stored one tick later; that is the largest shift
  // allowed.
  EXPECT_LE(*at_min - lowest, core::Instant::duration(1));
  // The last of these is the value the lowest instant is shifted to; given directly, it must come
  // back unchanged.
  for (core::Instant t : {epoch, core::Instant::max(), lowest + core::Instant::duration(1)}) {
    const OptionalInstant held = t;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, t);
    EXPECT_EQ(std::optional<core::Instant>(held), t);
  }
  EXPECT_FALSE(OptionalInstant(std::optional<core::Instant>()).has_value());

  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{4294967295u}}) {
    const OptionalSize held = n;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, n);
  }
  // The maximum marks none and is stored as one less, so only its presence is checked.
  const OptionalSize top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(top.has_value());
  OptionalSize cleared = std::uint64_t{7};
  cleared = std::nullopt;
  EXPECT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared, std::nullopt);
}

}  // namespace
}  // namespace orlin::imap
