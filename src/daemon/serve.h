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
// it started is told to stop and waited for at most `kShutdownWaitLimit`, then aborted; the
// writer then writes everything queued so far and ends, even while some detached task
// still holds a sink.
//
// Seams. Command routing and account tasks arrive with their own subsystem. Until then:
//   - `ShellCommands` is the command handler. It reports a malformed payload with the
//     `error` event "malformed command: " + the reader's message, hands decoded commands
//     to the engine and carries out the engine's effects, answers the store queries, the
//     write probe, re-keying and the nudges itself, and answers every request that needs a
//     running account task, a sign-in, cloud push, imports, exports or the scheduler with
//     the failure answer of a missing task or job, so every request is answered once;
//   - `AccountTasks` is where account tasks plug in (`ServeOptions::account_tasks`). The
//     daemon uses `NoAccountTasks`, which runs none: accounts are resumed (placeholder
//     configuration, provider, cursors) and handed to it, and every account counts as not
//     running. At shutdown the tasks are stopped before the writer is released.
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
#include "daemon/resume.h"
#include "daemon/sink.h"
#include "daemon/startup.h"
#include "daemon/store_writer.h"
#include "store/sqlite_store.h"
#include "store/store.h"

namespace orlin::daemon {

namespace fs = std::filesystem;

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr auto kShutdownWaitLimit = std::chrono::seconds(10);
inline constexpr auto kAccountProbeLegLimit = std::chrono::seconds(10);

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

// What the read loop hands every payload to.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Handles one payload completely; never fails (every outcome is an event).
  virtual boost::asio::awaitable<void> handle_payload(std::string payload) = 0;
};

// Reads frames (reads of at most 8192 bytes) and hands every payload to `handler`, one at a
// time; frames already buffered are handled back to back before the next read. 0 at end of
// input; 1 after a framing or read error, with its line on standard error.
boost::asio::awaitable<int> read_frames(ByteInput& in, CommandHandler& handler);

// The two messages without a reply that the shell sends account tasks.
enum class Nudge { Reconnect, Wake };

// The account tasks of the daemon. Used by the read loop's task only.
class AccountTasks {
 public:
  virtual ~AccountTasks() = default;
  // Starts (or replaces) the task of one account with its provider and resume cursors.
  // `placeholder`: the configuration names no server and no OAuth descriptor.
  virtual boost::asio::awaitable<void> start(core::MailProviderPtr provider,
                                             core::AccountSummary summary,
                                             std::vector<core::SyncCursor> cursors,
                                             bool placeholder) = 0;
  // Whether the account has a running task.
  virtual bool running(std::string_view account_id) const = 0;
  // Queues a nudge for the account's task, waiting for room; false when its channel is
  // closed (the task has ended).
  virtual boost::asio::awaitable<bool> nudge(std::string account_id, Nudge nudge) = 0;
  // The nudge to every running task, one after the other; closed channels are ignored.
  virtual boost::asio::awaitable<void> nudge_all(Nudge nudge) = 0;
  // Stops one account's task and waits for it to end (bounded).
  virtual boost::asio::awaitable<void> stop(std::string account_id) = 0;
  // Stops every task (bounded); at shutdown.
  virtual boost::asio::awaitable<void> stop_all() = 0;
};

// No account tasks in this build: `start` keeps only the provider it was given (dropped at
// `stop`), and no account ever counts as running.
class NoAccountTasks final : public AccountTasks {
 public:
  boost::asio::awaitable<void> start(core::MailProviderPtr provider, core::AccountSummary summary,
                                     std::vector<core::SyncCursor> cursors,
                                     bool placeholder) override;
  bool running(std::string_view) const override { return false; }
  boost::asio::awaitable<bool> nudge(std::string, Nudge) override { co_return false; }
  boost::asio::awaitable<void> nudge_all(Nudge) override { co_return; }
  boost::asio::awaitable<void> stop(std::string account_id) override;
  boost::asio::awaitable<void> stop_all() override;
  // The accounts handed over so far, in order (for tests and diagnostics).
  const std::vector<std::string>& started() const { return started_; }

 private:
  std::map<std::string, core::MailProviderPtr, std::less<>> providers_;
  std::vector<std::string> started_;
};

// The engine's calendar probe while no calendar reader is built: every probe fails.
class UnavailableCalendarProbe final : public CalendarAccountProbe {
 public:
  boost::asio::awaitable<Result<void, std::string>> probe(store::CalendarAccountRecord,
                                                          core::CalendarCredential) override;
};

// `StoreWriter` as the reader of resume cursors.
class WriterCursorReader final : public CursorReader {
 public:
  explicit WriterCursorReader(StoreWriter writer) : writer_(std::move(writer)) {}
  boost::asio::awaitable<store::StoreResult<std::vector<std::string>>> list_cursor_mailboxes(
      std::string account_id) override;
  boost::asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>> load_cursor(
      std::string account_id, std::string mailbox) override;

 private:
  StoreWriter writer_;
};

// What the command handler works with; owned by `serve`, lent for its whole run.
struct ShellContext {
  Engine& engine;
  ProviderFactory& factory;
  EventSink sink;
  DaemonConfig config;
  DaemonState& state;
  AccountTasks& tasks;
  core::Clock& clock;
  // Whether standalone sign-ins have a token store to keep their tokens in.
  bool has_token_store = false;
};

// The command handling of this build (see the file comment).
class ShellCommands final : public CommandHandler {
 public:
  explicit ShellCommands(ShellContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<void> handle_payload(std::string payload) override;
  // Carries out what the engine left to the shell, answering what cannot be handed on.
  boost::asio::awaitable<void> apply_effect(DispatchEffect effect);

  // The host application's activity and the chosen base sync interval (0: default), kept
  // for the account tasks.
  bool app_active() const { return app_active_; }
  std::uint64_t sync_base_secs() const { return sync_base_secs_; }

 private:
  struct Route;  // one overload per command the shell answers itself

  boost::asio::awaitable<void> engine_path(core::ClientCommand command);
  void ack_nudge(std::optional<std::uint64_t> request_id, std::optional<std::string> error) const;
  void emit(core::EngineEvent event) const { ctx_.sink.emit(std::move(event)); }

  ShellContext ctx_;
  bool app_active_ = true;
  std::uint64_t sync_base_secs_ = 0;
};

// What `serve` works with besides the engine and the factory.
struct ServeOptions {
  std::shared_ptr<ByteInput> in;
  std::shared_ptr<ByteOutput> out;
  core::Clock* clock = nullptr;  // required; must outlive `serve`
  QueueOpener queue_opener = store::OpQueueStore::open;
  // What the store reported when it opened, if it had to move the database aside.
  std::optional<store::MailStoreRecovery> store_recovery;
  bool has_token_store = false;
  // Makes the account tasks once the sink exists (they report through it); without it there
  // are none (`NoAccountTasks`).
  std::function<std::unique_ptr<AccountTasks>(const EventSink&)> account_tasks;
};

boost::asio::awaitable<int> serve(std::unique_ptr<Engine> engine,
                                  std::shared_ptr<ProviderFactory> factory, DaemonConfig config,
                                  fs::path db_path, ServeOptions options);

// The rest of start-up once the store is open: builds the engine over it (status 1 when
// the engine cannot read the accounts), chooses the token store from the environment,
// makes the provider factory and serves standard input and output; the exit status.
boost::asio::awaitable<int> serve_store(std::unique_ptr<store::SqliteMailStore> store,
                                        fs::path db_path, DaemonRuntime runtime);

// The failure answers of work that needs a missing account task (used by `ShellCommands`).
namespace shell_answer {
// ProbeFailure of an incoming-connection failure.
core::ProbeFailure incoming_failure_kind(const core::ProviderError& e);
// The metadata of a server search: a hit count or an error.
core::SearchMeta provider_search_meta(std::string query, std::optional<std::uint32_t> hits,
                                      std::optional<std::string> error, std::int64_t now_ms);
}  // namespace shell_answer

}  // namespace orlin::daemon
