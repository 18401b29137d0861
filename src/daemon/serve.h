#pragma once
// The serve loop: the daemon's main task once the store, the engine and the provider
// factory exist.
//
// `serve` opens the offline queue (refusing to start when it cannot, see config.h), starts
// the single event writer, runs the start-up repairs of the store one store call at a time,
// starts checkpoint maintenance, resumes every stored account in ascending order of its id,
// and then reads framed commands from standard input, handing each payload to the command
// handler and awaiting it completely before it decodes the next one. It returns 0 after a
// clean end of input (an incomplete last frame is dropped silently), 1 after a framing or
// read error, and 77 or 1 when the queue cannot be opened. Shutdown is bounded: every task
// it started is told to stop and waited for at most `kShutdownWaitLimit`, then aborted. The
// transfer jobs, whose last events the host is owed, are waited for until they answer: a
// cancelled import stops at its next message, a listing reads one page, and an export still
// running `kShutdownWaitLimit` after the shutdown began is cancelled and stops at its next
// message. The writer then writes everything queued so far and ends, even while some
// detached task still holds a sink.
//
// Commands go to `ShellCommands` (shell.h), which also owns the account tasks: every stored
// account gets its task before the first command is read (a placeholder configuration from
// its stored summary, its provider, its resume cursors), and every task is stopped and
// awaited at shutdown before the writer is released.
//
// One task: `serve` and the handlers it awaits run in the read loop's task; the writer,
// checkpoint maintenance and write probes run in tasks of their own.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/protocol/commands.h"
#include "core/protocol/events.h"
#include "core/provider/provider.h"
#include "core/result.h"
#include "core/runtime.h"
#include "daemon/config.h"
#include "daemon/engine.h"
#include "daemon/provider_factory.h"
#include "daemon/shell.h"
#include "daemon/startup.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "writer/resume.h"
#include "writer/sink.h"
#include "writer/store_writer.h"

namespace orlin::daemon {

namespace fs = std::filesystem;

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr auto kShutdownWaitLimit = std::chrono::seconds(10);

// Standard input for the read loop; a scripted source in tests. Used by one task.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Reads at most `buf.size()` bytes; 0 at end of input.
  virtual boost::asio::awaitable<Result<std::size_t, std::error_code>> read_some(
      std::span<char> buf) = 0;
};

// A descriptor read asynchronously on `ex`; left open when this is destroyed.
std::shared_ptr<ByteInput> fd_input(const boost::asio::any_io_executor& ex, int fd);

// Reads frames (reads of at most 8192 bytes) and hands every payload to `handler`, one at a
// time; frames already buffered are handled back to back before the next read. While it
// waits for input it also takes the proven calendar accounts the handler hands over, one
// at a time, each handled completely before the next frame. 0 at end of input; 1 after a
// framing or read error, with its line on standard error.
boost::asio::awaitable<int> read_frames(ByteInput& in, CommandHandler& handler);

// What `serve` works with besides the engine and the factory.
struct ServeOptions {
  std::shared_ptr<ByteInput> in;
  std::shared_ptr<writer::ByteOutput> out;
  core::Clock* clock = nullptr;  // required; must outlive `serve`
  QueueOpener queue_opener = store::OpQueueStore::open;
  // What the store reported when it opened, if it had to move the database aside.
  std::optional<store::MailStoreRecovery> store_recovery;
  bool has_token_store = false;
  // Where imports, exports and attachment listings run (none: on the store writer's pool).
  std::optional<core::BlockingPool> long_jobs;
};

boost::asio::awaitable<int> serve(std::unique_ptr<Engine> engine,
                                  std::shared_ptr<ProviderFactory> factory, DaemonConfig config,
                                  fs::path db_path, ServeOptions options);

// The rest of start-up once the store is open: builds the engine over it (status 1 when
// the engine cannot read the accounts), chooses the token store from the environment,
// makes the provider factory and serves standard input and output; the exit status.
boost::asio::awaitable<int> serve_store(std::unique_ptr<store::SqliteMailStore> store,
                                        fs::path db_path, DaemonRuntime runtime);

}  // namespace orlin::daemon
