#pragma once
// Runs the daemon binary as a child process for whole-daemon tests and tools.
//
// `run_process` feeds standard input in one go, closes it, and collects standard output,
// standard error and the exit status. `ChildProcess` keeps the pipes open for an
// interactive session: write frames, read the event frames as they come, close either
// stream early, then wait for the exit status. Its output is drained by two background
// threads, so a child that writes a lot never blocks on a full pipe.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orlin::e2e {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `binary` with `args`; `stdin_bytes` is written and then standard input is closed.
// Gives up (killing the child) after `timeout_ms`. `env` entries ("NAME=value") are added to
// the test's own environment.
ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& stdin_bytes, int timeout_ms = 20000,
                          const std::vector<std::string>& env = {});

// One frame: 4-byte big-endian length, the payload, 0x0A.
std::string frame(std::string_view payload);
// The store key frame for a 64-hex-digit key.
std::string key_frame(std::string_view hex_key);
// Splits complete frames off the front of `bytes` (consumed); stops at an incomplete one.
std::vector<std::string> take_frames(std::string& bytes);

class ChildProcess {
 public:
  // Starts `binary`; nullptr when it could not be started.
  static std::unique_ptr<ChildProcess> start(const std::string& binary,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Blocking write to the child's standard input; false once it cannot be written.
  bool write(std::string_view bytes);
  void close_stdin();
  // Stops reading the child's standard output and closes the read end: the child's next
  // write there fails (EPIPE).
  void close_stdout();

  // The next event payload, waiting at most `timeout_ms`; none on timeout or at the end of
  // the child's output.
  std::optional<std::string> next_event(int timeout_ms = 20000);
  // Standard output not yet taken by `next_event`, and standard error, so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard error contains `text`, at most `timeout_ms`.
  bool wait_for_err(std::string_view text, int timeout_ms = 20000) const;
  // Waits for the exit status (-1: killed after `timeout_ms` or not a normal exit). Closes
  // standard input first.
  int wait(int timeout_ms = 20000);
  // The same without closing standard input (another thread may still be writing it).
  int wait_exit(int timeout_ms = 20000);

 private:
  ChildProcess() = default;
  void drain(int fd, std::string* sink, bool* done);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;  // unread frame bytes
  std::string err_;
  bool out_done_ = false;
  bool err_done_ = false;
  bool stop_reading_out_ = false;
  std::thread out_thread_;
  std::thread err_thread_;
  std::optional<int> status_;
};

}  // namespace orlin::e2e
