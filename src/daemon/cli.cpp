/*
 * Sorts the arguments into one of three commands, and prepares the standard streams and SIGPIPE.
 */
#include "daemon/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace orlin::daemon {

CommandLine parse_command_line(std::span<const std::string_view> args) {
  if (args.size() == 2 && args[0] == "--db") return RunDaemon{std::string(args[1])};
  if (args.size() == 1 && args[0] == "--version") return ShowVersion{};
  return ShowUsage{};
}

void prepare_process_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free descriptor, normally `fd` itself; closing it then would undo
    // the repair.
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace orlin::daemon
