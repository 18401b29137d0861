#pragma once
// The process command line: exactly `--db <path>` or `--version`, compared byte for
// byte. Anything else is a usage error (status 2) and no key is read.

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orlin::daemon {

inline constexpr std::string_view kVersionLine = "orlin-mail-engined 0.0.0\n";
inline constexpr std::string_view kUsageText =
    "orlin-mail-engined: usage: orlin-mail-engined --db <path> | --version\n"
    "accounts + credentials arrive ONLY via add_account frames on stdin\n";
inline constexpr int kExitUsage = 2;

struct RunDaemon {
  std::string db_path;
  bool operator==(const RunDaemon&) const = default;
};
struct ShowVersion {
  bool operator==(const ShowVersion&) const = default;
};
struct ShowUsage {
  bool operator==(const ShowUsage&) const = default;
};
using CommandLine = std::variant<RunDaemon, ShowVersion, ShowUsage>;

// `args` excludes the program name.
CommandLine parse_command_line(std::span<const std::string_view> args);

// Makes sure descriptors 0, 1 and 2 exist (reopening closed ones on /dev/null) and
// turns SIGPIPE into an EPIPE write error. Call first thing in main.
void prepare_process_streams();

}  // namespace orlin::daemon
