// The binary's command line as the host sees it: exact output streams and statuses.
#include <gtest/gtest.h>

#include "process.h"

namespace orlin::e2e {
namespace {

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kUsage =
    "orlin-mail-engined: usage: orlin-mail-engined --db <path> | --version\n"
    "accounts + credentials arrive ONLY via add_account frames on stdin\n";
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DaemonCommandLine, VersionPrintsOneLineAndExitsZero) {
  for (const std::string input : {"", "\x00\x00\x00\x05hello\n"}) {
    auto r = run_process(kBinary, {"--version"}, input);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "orlin-mail-engined 0.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DaemonCommandLine, AnythingElsePrintsUsageAndExitsTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--db"}, {"--db", "a", "b"}, {"--version", "x"}, {"--db=x"}, {"--DB", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // A valid key frame waits on standard input: a usage error never reads it.
    auto r = run_process(kBinary, args, key_frame(kKey));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

}  // namespace
}  // namespace orlin::e2e
