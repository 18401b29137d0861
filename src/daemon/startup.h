#pragma once
// Daemon start-up after the key is installed and the runtime exists: open the store, build
// the engine over it, choose where standalone OAuth tokens live, make the provider factory
// and hand everything to the serve loop. Every start-up failure ends the process with one
// line on standard error and a fixed status:
//
//   78  the database schema is newer than this engine
//   77  the store key is missing or does not unlock the database
//   1   any other failure to open the store, or the engine cannot list the accounts
//
// Token-store choice, fixed for the life of the process:
//   - ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE not set: the host's vault;
//   - set: a device-local store beside the database ("orlin-mail-tokens.json"; the keychain
//     unless ORLIN_FORCE_FILE_TOKEN_STORE), opened on the blocking pool within 10 s. An
//     opener that panics or does not finish in time is abandoned for a direct open of the
//     plain file store; when no store can be opened there is none, standalone accounts
//     become unusable and everything else works.
// The device-local stores themselves belong to the credentials layer
// (`credential_token_store_openers`). With the host's vault the choice also makes the vault's
// registry, and every choice makes the one token-broker registry.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/runtime.h"
#include "daemon/provider_factory.h"
#include "store/store.h"
#include "writer/sink.h"

namespace orlin::daemon {

namespace fs = std::filesystem;

inline constexpr auto kDeviceTokenStoreOpenLimit = std::chrono::seconds(10);
inline constexpr std::string_view kTokenFileName = "orlin-mail-tokens.json";

// The token file beside the database: the --db path's directory joined with the file name
// ("." when the path has no directory part to replace).
fs::path token_file_path(const fs::path& db_path);

// How the device-local token store is opened. Both report failures as the credentials
// error's text.
struct TokenStoreOpeners {
  // The keychain store after moving the file's tokens into it, or with `force_file` the
  // plain file store. Runs on the blocking pool.
  std::function<Result<TokenStorePtr, std::string>(const fs::path& token_file, bool force_file)>
      open_device;
  // The plain file store, opened directly when `open_device` cannot finish.
  std::function<Result<TokenStorePtr, std::string>(const fs::path& token_file)> open_file;
};

// The credentials layer's openers: the keychain (over the desktop's Secret Service) with
// the token file as its fallback, or the token file alone. Once the file opener has run,
// a device opener that finishes late never deletes the token file.
TokenStoreOpeners credential_token_store_openers(core::BlockingPool pool);

// Chooses the token store as described in the file comment and writes its lines. Runs on
// a serialised executor (a spawned task); `clock` measures the 10 s limit and must outlive
// the call.
boost::asio::awaitable<TokenStores> choose_token_stores(fs::path db_path, bool allow_device,
                                                        bool force_file, TokenStoreOpeners openers,
                                                        core::BlockingPool pool,
                                                        core::Clock& clock);

// The start-up failure line (after "orlin-mail-engined: ") and exit status of a store that
// would not open.
std::string store_open_failure_text(const fs::path& db_path, const store::StoreError& e);
int store_open_failure_status(const store::StoreError& e);

// What start-up runs on: the runtime's executor and blocking pool, the clock, and the
// descriptors of standard input and output.
struct DaemonRuntime {
  boost::asio::any_io_executor executor;
  core::BlockingPool pool;
  core::Clock* clock = nullptr;  // must outlive the daemon
  int stdin_fd = 0;
  int stdout_fd = 1;
  // Where imports, exports and attachment listings run (none: on `pool`).
  std::optional<core::BlockingPool> long_jobs;
};

// The root task of the process once the key is installed: opens the store at `db_path`
// (exit statuses above) and serves; returns the process exit status.
boost::asio::awaitable<int> run_daemon(fs::path db_path, DaemonRuntime runtime);

}  // namespace orlin::daemon
