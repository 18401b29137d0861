// Process entry of orlin-mail-engined: the only place that picks production
// implementations.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "core/log.h"
#include "daemon/cli.h"

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  orlin::daemon::prepare_process_streams();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cmd = orlin::daemon::parse_command_line(args);
  if (std::holds_alternative<orlin::daemon::ShowVersion>(cmd)) {
    write_all(STDOUT_FILENO, orlin::daemon::kVersionLine);
    return 0;
  }
  if (std::holds_alternative<orlin::daemon::ShowUsage>(cmd)) {
    write_all(STDERR_FILENO, orlin::daemon::kUsageText);
    return orlin::daemon::kExitUsage;
  }
  // The store, the key frame and the serve loop are not part of this build yet.
  orlin::log_line(orlin::LogComponent::Engined,
                  "serving a mail store is not available in this build");
  return 1;
}
