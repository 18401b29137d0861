/*
 * Checks that TRY yields the value of a success and otherwise returns the first error from the
 * enclosing function, and that each log call reaches the sink as one prefixed line.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace orlin {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<void, std::string> check_even(int v) {
  if (v % 2 != 0) return fail(std::string("odd"));
  return {};
}

Result<int, std::string> sum_even_digits(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  // For '3' and '4' the sum is 7, so this leaves with "odd" before the return below is reached.
  TRY(check_even(x + y));
  return x + y;
}

TEST(Result, TryPropagatesTheFirstErrorAndYieldsValues) {
  EXPECT_EQ(*sum_even_digits('3', '5'), 8);
  EXPECT_EQ(sum_even_digits('x', '5').error(), "not a digit: x");
  EXPECT_EQ(sum_even_digits('3', 'y').error(), "not a digit: y");
  EXPECT_EQ(sum_even_digits('3', '4').error(), "odd");
}

TEST(Log, EveryCallIsOneLineWithItsComponentPrefix) {
  std::vector<std::string> lines;
  set_log_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  log_line(LogComponent::ImapWarn, "two\nlines");
  log_line(LogComponent::Engined, "x");
  // The sink captures the local vector by reference, so it must be replaced before that vector
  // goes out of scope.
  set_log_sink_for_testing({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[orlin-mail-imap] WARN two lines");
  EXPECT_EQ(lines[1], "orlin-mail-engined: x");
}

}  // namespace
}  // namespace orlin
