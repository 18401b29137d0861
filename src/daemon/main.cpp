// Process entry of orlin-mail-engined: the only place that picks production
// implementations.
#include <malloc.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "daemon/cli.h"
#include "daemon/startup.h"
#include "store/store_key.h"

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr int kExitKey = 77;
constexpr int kExitRuntime = 101;

}  // namespace

int main(int argc, char **argv) {
  using orlin::LogComponent;
#if defined(__GLIBC__) && !defined(ORLIN_JEMALLOC)
  // Builds on glibc's allocator (the sanitized ones; see allocator.cpp for the others):
  // glibc gives threads that allocate arenas of their own (up to eight per core): what the
  // store's threads free (a loaded message index, query results) is not reused by the
  // runtime threads that build from it, and memory stays apart in many arenas. One arena
  // made every allocation of the IMAP, MIME and store threads queue on its lock: a
  // 20,000-message first sync took 35.6-39.9 s with one, 31.7-32.8 s with four and 30.1-31.9
  // s with glibc's own limit, peaking at 113, 129-131 and 141-143 MiB. Two keep nearly all
  // of four's speed (100,000 realistic messages: 224.8 s against 219.1 s, 20,000: within the
  // noise) and hold less memory apart once a large message index is loaded: the restarted
  // 100,000-message daemon peaked at 162 MiB instead of 181, and at 187 instead of 196
  // picking up flag changes.
  mallopt(M_ARENA_MAX, 2);
#endif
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
  const std::string db_path = std::get<orlin::daemon::RunDaemon>(cmd).db_path;

  // The key frame is read while the process still has one thread. The reads
  // stop exactly at its newline: what follows is the first command frame, read
  // later by the serve loop.
  {
    orlin::store::FdKeyInput input(STDIN_FILENO);
    auto key = orlin::store::read_bootstrap_key(input);
    if (!key) {
      orlin::log_line(LogComponent::Engined,
                      key.error().display() + "; refusing to open the mail store");
      return kExitKey;
    }
    if (auto installed = orlin::store::install_process_key(std::move(*key)); !installed) {
      orlin::log_line(LogComponent::Engined, installed.error().display());
      return kExitKey;
    }
  }

  std::unique_ptr<orlin::core::Runtime> runtime;
  try {
    runtime = std::make_unique<orlin::core::Runtime>();
  } catch (const std::exception &e) {
    // Threads could not be started: nothing else can run.
    orlin::log_line(LogComponent::Engined, std::string("Failed building the Runtime: ") + e.what());
    return kExitRuntime;
  }
  orlin::daemon::DaemonRuntime env{runtime->executor(), runtime->blocking(),
                                   &orlin::core::real_clock(), STDIN_FILENO, STDOUT_FILENO,
                                   runtime->long_jobs()};
  auto status = runtime->block_on(orlin::daemon::run_daemon(db_path, env));
  runtime.reset();
  // A panic of the root task has been reported by the panic reporter.
  return status ? *status : kExitRuntime;
}
