#pragma once
// The device-local keychain token store: one secret per account in the desktop's secret
// store, the token file serving only as the fallback.
//
// This platform has no macOS keychain; the backend is our own small layer over the Secret
// Service command-line tool (`secret-tool` of libsecret) that keeps the interface, the
// argument roles and the texts of the macOS tool's backend:
//   set    -> secret-tool store --label=... service S account A   (the value on stdin:
//             a secret never goes on a command line, where every local user can read it)
//   get    -> secret-tool lookup service S account A  (exit 0: the value; one trailing LF
//             removed; not found: exit 44, or exit 1 with nothing on stdout and stderr)
//   delete -> secret-tool clear service S account A   (not found counts as success)
// Every failure is AuthError::Keychain with the macOS tool's texts ("spawn security add:
// ...", "security find-generic-password failed (status exit status: N): <stderr>", ...).
// Where no Secret Service runs (a headless machine, CI) the probe fails, the store reports
// itself unavailable and the file store is used.
//
// `KeychainTokenStore`: a cache over the backend; every tool call runs on the blocking
// pool, never on an I/O thread; the cache lock is held for one lookup or change only.
// `put`/`remove` never fail towards the caller (standard-error lines instead).
//
// Opening (`open_device_token_store`, run on the blocking pool at start-up): the file
// store when forced or when the probe fails; otherwise the keychain store after migrating
// the token file into it (written, read back, compared, then the file deleted). An opener
// that was abandoned (its caller's time limit passed) never deletes the token file: the
// file store may already be in use and hold tokens the keychain does not.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/file_token_store.h"
#include "auth/oauth_tokens.h"
#include "core/runtime.h"

namespace orlin::auth {

inline constexpr std::string_view kKeychainService = "com.orlin.mail.oauth-tokens";
inline constexpr std::string_view kKeychainProbeAccount = "__orlin_mail_keychain_probe__";

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual Result<void, AuthError> set(const std::string& service, const std::string& account,
                                      const std::string& value) = 0;
  virtual Result<std::optional<std::string>, AuthError> get(const std::string& service,
                                                            const std::string& account) = 0;
  virtual Result<void, AuthError> del(const std::string& service, const std::string& account) = 0;
  // Writes, reads back and deletes a probe item: true only when "probe" came back exactly.
  virtual bool is_available();
};
using KeychainBackendPtr = std::shared_ptr<KeychainBackend>;

// What one run of a child process gave.
struct ToolRun {
  bool started = false;
  std::string spawn_error;  // when not started
  int exit_code = -1;       // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;

  // "exit status: N" or "signal: N (NAME)".
  std::string status_text() const;
};

// Runs argv[0] (no shell) with `input` on standard input (nullopt: closed) and the
// environment inherited, capturing standard output and error. Blocking.
ToolRun run_tool(const std::vector<std::string>& argv, const std::optional<std::string>& input);

class SecretToolBackend final : public KeychainBackend {
 public:
  explicit SecretToolBackend(std::string tool = "/usr/bin/secret-tool") : tool_(std::move(tool)) {}
  Result<void, AuthError> set(const std::string& service, const std::string& account,
                              const std::string& value) override;
  Result<std::optional<std::string>, AuthError> get(const std::string& service,
                                                    const std::string& account) override;
  Result<void, AuthError> del(const std::string& service, const std::string& account) override;

 private:
  std::string tool_;
};

class KeychainTokenStore final : public TokenStore {
 public:
  KeychainTokenStore(KeychainBackendPtr backend, core::BlockingPool pool)
      : backend_(std::move(backend)), pool_(std::move(pool)) {}

  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get(
      std::string account) override;
  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get_durable(
      std::string account) override;
  boost::asio::awaitable<void> put(std::string account, OAuthTokens tokens) override;
  boost::asio::awaitable<void> remove(std::string account) override;
  boost::asio::awaitable<Result<void, AuthError>> try_put(std::string account, OAuthTokens tokens);

  // Blocking; run once by the opener on a fresh store. `abandoned` is checked before the
  // token file is deleted.
  Result<void, AuthError> migrate_from_file(const std::filesystem::path& path,
                                            const std::atomic<bool>* abandoned = nullptr);

 private:
  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> read_backend(
      std::string account);

  std::string service_{kKeychainService};
  KeychainBackendPtr backend_;
  core::BlockingPool pool_;
  std::shared_mutex cache_mutex_;
  std::map<std::string, OAuthTokens> cache_;
};

// Deletes the token file; absent counts as success.
Result<void, AuthError> remove_migrated_plaintext_file(const std::filesystem::path& path);

// The blocking opener: the file store when `force_file`; else the keychain store after
// migration, or the file store after a failed probe or migration (each with its line).
Result<TokenStorePtr, AuthError> open_device_token_store(const std::filesystem::path& path,
                                                         bool force_file,
                                                         KeychainBackendPtr backend,
                                                         core::BlockingPool pool,
                                                         const std::atomic<bool>* abandoned);

// The two openers start-up runs: `open_device` on the blocking pool within its limit, and
// `open_file` when that opener failed to finish. Calling `open_file` marks the device
// opener as abandoned first, so a migration finishing late never deletes the token file
// the file store is about to use.
struct DeviceStoreOpeners {
  std::function<Result<TokenStorePtr, std::string>(const std::filesystem::path&, bool)> open_device;
  std::function<Result<TokenStorePtr, std::string>(const std::filesystem::path&)> open_file;
};
DeviceStoreOpeners device_store_openers(KeychainBackendPtr backend, core::BlockingPool pool);

}  // namespace orlin::auth
