#include "daemon/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// In a child process, so that the test's own streams and signals stay as they are.
TEST(ProcessStreams, ClosedStreamsAreReopenedOnDevNullAndSigpipeIsIgnored) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(1);  // standard error stays: it carries nothing here
    ::signal(SIGPIPE, SIG_DFL);
    prepare_process_streams();
    struct stat null_st {};
    if (::stat("/dev/null", &null_st) != 0) ::_exit(10);
    for (int fd : {0, 1}) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) ::_exit(11 + fd);
      if (st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) ::_exit(13 + fd);
    }
    if ((::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) ::_exit(15);
    if ((::fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) ::_exit(16);
    // A file opened now does not take the place of a standard stream.
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 3) ::_exit(17);
    struct sigaction sa {};
    if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) ::_exit(18);
    // A write to a pipe without a reader fails instead of ending the process.
    int p[2];
    if (::pipe(p) != 0) ::_exit(19);
    ::close(p[0]);
    if (::write(p[1], "x", 1) != -1 || errno != EPIPE) ::_exit(20);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orlin::daemon
