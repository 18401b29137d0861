/*
 * Starts a program on three pipes and talks to it in length-prefixed frames. ChildProcess::start
 * launches one drain thread for standard output and one for standard error; they append to buffers
 * guarded by a mutex, and signal a condition variable on which next_event, wait_for_err and
 * wait_exit sleep. Input goes straight from the caller to the pipe. The exit status is reaped once
 * and remembered, and the destructor kills a child not yet reaped before it joins the threads.
 * run_process wraps the whole sequence for a single exchange.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace orlin::e2e {

namespace {

// The test's environment with `extra` ("NAME=value") added, replacing entries of the same
// name.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // An entry counts as replaced when the part before its first '=' matches: an extra "A=2" drops
  // an inherited "A=1" but leaves "AB=1".
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

std::string frame(std::string_view payload) {
  // The length covers the payload alone, not the newline: 300 bytes give the header 00 00 01 2C.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  out.push_back('\n');
  return out;
}

std::string key_frame(std::string_view hex_key) {
  return frame("{\"store_key\":\"" + std::string(hex_key) + "\"}");
}

std::vector<std::string> take_frames(std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (bytes.size() - pos >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                          (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    // A frame takes n + 5 bytes: 4 of length, the payload and the newline. For the payload "{}"
    // that is 7, so with 6 bytes buffered the frame stays for a later call.
    if (bytes.size() - pos < n + 5) break;
    out.push_back(bytes.substr(pos + 4, n));
    pos += n + 5;
  }
  bytes.erase(0, pos);
  return out;
}

// Ignoring SIGPIPE affects the whole test process: a write to a child that has gone then fails
// with EPIPE instead of ending the test. An ignored signal stays ignored across exec, so the child
// starts with the same setting.
std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& binary,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of every spawned program; the dup2 copies on 0, 1
  // and 2 do not carry the flag and survive.
  if (::pipe2(in_pipe, O_CLOEXEC)) return nullptr;
  if (::pipe2(out_pipe, O_CLOEXEC)) return nullptr;
  if (::pipe2(err_pipe, O_CLOEXEC)) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp points into these strings, so they must stay alive and unmoved until the spawn returns.
  std::vector<std::string> env_entries = merged_env(env);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent must drop its copies of the child's ends, or the drains would never see end of file
  // and a write to a dead child would not fail.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->in_fd_ = in_pipe[1];
  child->out_fd_ = out_pipe[0];
  child->err_fd_ = err_pipe[0];
  // The threads start last because they read the descriptors and use the object through a raw
  // pointer, which stays valid when the unique_ptr is moved.
  child->out_thread_ =
      std::thread([c = child.get()] { c->drain(c->out_fd_, &c->out_, &c->out_done_); });
  child->err_thread_ =
      std::thread([c = child.get()] { c->drain(c->err_fd_, &c->err_, &c->err_done_); });
  return child;
}

void ChildProcess::drain(int fd, std::string* sink, bool* done) {
  char buf[8192];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Only the output drain can be told to stop; the error drain runs until its pipe ends or
      // fails.
      if (sink == &out_ && stop_reading_out_) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit brings a silent pipe back to the stop check above.
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  *done = true;
  changed_.notify_all();
}

ChildProcess::~ChildProcess() {
  // A set status means the pid was already reaped and may belong to another process, so it must
  // not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_stdin();
  close_stdout();
  // This join relies on the child being dead by now, since nothing else ends the error drain.
  if (err_thread_.joinable()) err_thread_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::write(std::string_view bytes) {
  // A pipe may accept only part of the bytes, so the rest is retried. With standard input closed
  // the result is true only for empty input.
  while (!bytes.empty() && in_fd_ >= 0) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void ChildProcess::close_stdout() {
  {
    std::lock_guard lock(mutex_);
    stop_reading_out_ = true;
  }
  // Joining before the close keeps the drain from polling a descriptor number that has been closed
  // or reused.
  if (out_thread_.joinable()) out_thread_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

std::optional<std::string> ChildProcess::next_event(int timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // take_frames consumes what it is given, so it works on a copy and later frames stay in out_.
    std::string probe = out_;
    auto frames = take_frames(probe);
    if (!frames.empty()) {
      // Consume exactly the first frame.
      out_.erase(0, frames.front().size() + 5);
      return frames.front();
    }
    // Checked after the buffer, so frames that arrived before the end of output are still
    // delivered.
    if (out_done_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::wait_for_err(std::string_view text, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // The end of standard error also ends the wait, hence the second search for the text.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return err_.find(text) != std::string::npos || err_done_;
  }) && err_.find(text) != std::string::npos;
}

int ChildProcess::wait(int timeout_ms) {
  close_stdin();
  return wait_exit(timeout_ms);
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // Set here so that the decoding below does not replace the timeout's -1.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The child is gone: its pipes reach their end and the drains finish.
  {
    // Waiting for both drains lets out() and err() return the last output. The limit covers a pipe
    // still held open by some other process.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return (out_done_ || stop_reading_out_) && err_done_; });
  }
  return *status_;
}

ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& stdin_bytes, int timeout_ms,
                          const std::vector<std::string>& env) {
  ProcessResult result;
  auto child = ChildProcess::start(binary, args, env);
  if (!child) return result;
  // The child may never read its input (a usage error): write from a thread of its own.
  std::thread feeder([&] {
    child->write(stdin_bytes);
    child->close_stdin();
  });
  result.exit_status = child->wait_exit(timeout_ms);
  // The child has exited by now, so a feeder blocked on a full pipe gets an error and returns.
  feeder.join();
  result.out = child->out();
  result.err = child->err();
  return result;
}

}  // namespace orlin::e2e
