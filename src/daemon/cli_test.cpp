#include "daemon/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlin::daemon {
namespace {

TEST(CommandLine, OnlyTheTwoExactFormsAreAccepted) {
  struct Case {
    std::vector<std::string_view> args;
    CommandLine want;
  };
  const Case cases[] = {
      {{"--db", "/data/mail.db"}, RunDaemon{"/data/mail.db"}},
      {{"--db", ""}, RunDaemon{""}},
      {{"--version"}, ShowVersion{}},
      {{}, ShowUsage{}},
      {{"--db"}, ShowUsage{}},
      {{"--db", "a", "b"}, ShowUsage{}},
      {{"--version", "x"}, ShowUsage{}},
      {{"--db=x"}, ShowUsage{}},
      {{"--DB", "x"}, ShowUsage{}},
      {{"--VERSION"}, ShowUsage{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse_command_line(c.args), c.want);
  }
}

}  // namespace
}  // namespace orlin::daemon
