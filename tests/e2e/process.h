#pragma once
// Runs the daemon binary as a child process for whole-daemon tests: feeds standard
// input, closes it, and collects standard output, standard error and the exit status.

#include <string>
#include <vector>

namespace orlin::e2e {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `binary` with `args`; `stdin_bytes` is written and then standard input is closed.
// Gives up (killing the child) after `timeout_ms`.
ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& stdin_bytes, int timeout_ms = 20000);

}  // namespace orlin::e2e
