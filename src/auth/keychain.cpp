/*
 * Keeps OAuth tokens in the desktop's secret store by running a command-line tool, and picks at
 * start-up between that store and the token file. KeychainTokenStore turns a record into JSON and
 * hands it to a KeychainBackend on the blocking pool; SecretToolBackend makes one run_tool call of
 * it, and the exit code and captured output come back as a value, an empty optional or an
 * AuthError. Coroutines share the cache in front under cache_mutex_. Migration has to finish
 * before the store is handed out, and the two openers share a flag that stops it from deleting the
 * file.
 */
#include "auth/keychain.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "auth/codec.h"
#include "core/log.h"
#include "core/text.h"

extern char** environ;

namespace orlin::auth {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string trimmed_stderr(const ToolRun& r) {
  return std::string(core::trim_white_space(utf8_lossy(r.err)));
}

// secret-tool reports a missing item by exiting 1 without a word; the macOS tool by 44.
bool not_found(const ToolRun& r) {
  // Exit 1 with a message on stderr is a real failure and goes on to the error texts. Blank space
  // on stderr still counts as silence, but stdout must be exactly empty.
  return r.exit_code == 44 ||
         (r.exit_code == 1 && r.out.empty() && core::trim_white_space(r.err).empty());
}

// The -1 makes a second close a no-op, which matters because a closed number may already belong to
// another descriptor. run_tool's loop also reads -1 as "this end is finished".
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ToolRun::status_text() const {
  if (exit_code >= 0) return fmt::format("exit status: {}", exit_code);
  // sigabbrev_np gives the name without its prefix, and null for a number it does not know: 9
  // becomes "signal: 9 (SIGKILL)", an unknown one ends in "(SIG?)".
  const char* name = sigabbrev_np(signal);
  return fmt::format("signal: {} (SIG{})", signal, name ? name : "?");
}

ToolRun run_tool(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  ToolRun run;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // With O_CLOEXEC the child keeps only the dup2 copies on 0, 1 and 2, which do not inherit the
  // flag. If it also held the write end of its own input, it would never see end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The message is built before the closes below, since those may change errno. Pipes that were
    // not created still hold -1 and are skipped.
    run.spawn_error = std::error_code(errno, std::generic_category()).message();
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path, without a PATH search. The error number is the return value and not
  // errno, hence rc in the message below.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop the child's ends. While it held a write end of an output pipe, read
  // would never report end of file and the loop below would not finish.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    run.spawn_error = std::error_code(rc, std::generic_category()).message();
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return run;
  }
  run.started = true;
  // A tool that exits before reading its input must not take this process down with
  // SIGPIPE: block it on this thread while writing, and take back any that was raised.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  // Feed the input and drain both outputs together, so that no side blocks the other.
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // Without input the tool gets end of file at once. Otherwise writes must not block: a secret
  // larger than the pipe's free room would stall this thread while the tool might be stalled on a
  // full output pipe.
  if (pending.empty())
    close_fd(in_pipe[1]);
  else
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  // Runs until all three ends are closed, so it is end of file on both outputs that ends it, not
  // the tool's exit.
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors also show up in revents. They need no branch of their own, because the
      // read or write that follows then reports end of file or an error.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_pipe[1]) {
        const ssize_t w = ::write(in_pipe[1], pending.data(), pending.size());
        // A write may take only part of the input; the rest waits for the next round.
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // A real error, such as EPIPE from a tool that has stopped reading, discards the remaining
        // input. It is not reported here: the tool's exit status decides the outcome.
        if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        // Closing the end is what tells the tool that the input is complete.
        if (pending.empty()) close_fd(in_pipe[1]);
        continue;
      }
      char buf[4096];
      // One read per round is enough: if more than 4096 bytes are waiting, poll reports the
      // descriptor again.
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_pipe[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == out_pipe[0])
          close_fd(out_pipe[0]);
        else
          close_fd(err_pipe[0]);
      }
    }
  }
  // These matter after a failed poll, when some ends are still open. They come before waitpid, so
  // that a tool blocked on a pipe is released and can exit.
  close_fd(in_pipe[1]);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  const timespec no_wait{0, 0};
  // Pending signals are consumed while SIGPIPE is still blocked; restoring the mask first would
  // deliver one to this thread. The zero timeout makes the call return at once when none is
  // pending.
  while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  int status = 0;
  // Reaps the child, so no zombie stays behind; an interrupted wait is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed tool leaves exit_code at -1, which is how status_text tells the two cases apart.
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

bool KeychainBackend::is_available() {
  const std::string service(kKeychainService);
  const std::string account(kKeychainProbeAccount);
  // When the write fails there is nothing to read back or clean up.
  if (!set(service, account, "probe")) return false;
  auto got = get(service, account);
  // Three layers are checked in turn: the call succeeded, an item exists, and its value matches to
  // the byte.
  const bool available = got && *got && **got == "probe";
  (void)del(service, account);
  return available;
}

Result<void, AuthError> SecretToolBackend::set(const std::string& service,
                                               const std::string& account,
                                               const std::string& value) {
  // The account appears in the label and attributes, so it is visible on the command line; the
  // value goes in as run_tool's input.
  const ToolRun r = run_tool({tool_, "store", "--label=Orlin Mail OAuth tokens (" + account + ")",
                              "service", service, "account", account},
                             value);
  if (!r.started) return fail(AuthError::keychain("spawn security add: " + r.spawn_error));
  // not_found is not consulted here: a silent exit 1 from a store command is a failure.
  if (r.exit_code != 0) {
    return fail(
        AuthError::keychain(fmt::format("security add-generic-password failed (status {}): {}",
                                        r.status_text(), trimmed_stderr(r))));
  }
  return {};
}

Result<std::optional<std::string>, AuthError> SecretToolBackend::get(const std::string& service,
                                                                     const std::string& account) {
  const ToolRun r =
      run_tool({tool_, "lookup", "service", service, "account", account}, std::nullopt);
  if (!r.started) return fail(AuthError::keychain("spawn security find: " + r.spawn_error));
  // Has to precede the exit code check, because a missing item also exits with a non-zero code.
  if (not_found(r)) return std::optional<std::string>{};
  if (r.exit_code != 0) {
    return fail(
        AuthError::keychain(fmt::format("security find-generic-password failed (status {}): {}",
                                        r.status_text(), trimmed_stderr(r))));
  }
  // The value must be valid as it stands, while stderr, used only in messages, is converted
  // lossily.
  if (!is_valid_utf8(r.out)) {
    return fail(
        AuthError::keychain("security find: non-UTF8 secret bytes: invalid utf-8 sequence"));
  }
  std::string value = r.out;
  // Only one line feed goes: "v\n\n" gives "v\n". A lone "\n" gives an empty string, which is
  // still a present item and not nullopt.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return std::optional<std::string>(std::move(value));
}

Result<void, AuthError> SecretToolBackend::del(const std::string& service,
                                               const std::string& account) {
  const ToolRun r =
      run_tool({tool_, "clear", "service", service, "account", account}, std::nullopt);
  if (!r.started) return fail(AuthError::keychain("spawn security delete: " + r.spawn_error));
  if (r.exit_code == 0 || not_found(r)) return {};
  return fail(
      AuthError::keychain(fmt::format("security delete-generic-password failed (status {}): {}",
                                      r.status_text(), trimmed_stderr(r))));
}

// ---- the store ----

asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> KeychainTokenStore::read_backend(
    std::string account) {
  // The lambda owns copies of the backend pointer, service and account, so the work on the pool
  // thread does not reach into this object.
  auto value = co_await core::run_blocking(
      pool_,
      [backend = backend_, service = service_, account] { return backend->get(service, account); });
  if (!value) co_return fail(std::move(value).error());
  if (!*value) co_return std::optional<OAuthTokens>{};
  auto parsed = parse_tokens_json(**value);
  // Overwrites this copy of the JSON before the parse result is examined, so that it also happens
  // when parsing failed.
  std::fill((*value)->begin(), (*value)->end(), '\0');
  if (!parsed) co_return fail(AuthError::json(parsed.error()));
  co_return std::optional<OAuthTokens>(std::move(*parsed));
}

asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> KeychainTokenStore::get(
    std::string account) {
  {
    // The block ends the lock before the co_await below. A coroutine may resume on another thread,
    // and a shared_mutex must be unlocked by the thread that locked it.
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(account);
    if (it != cache_.end()) co_return std::optional<OAuthTokens>(it->second);
  }
  auto read = co_await read_backend(account);
  // Only a found record is cached. After an error or a missing item, the next call asks the tool
  // again.
  if (read && *read) {
    std::unique_lock lock(cache_mutex_);
    cache_[account] = **read;
  }
  co_return read;
}

asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> KeychainTokenStore::get_durable(
    std::string account) {
  // Neither consults nor refreshes the cache, so a later get may still serve an older cached
  // record.
  co_return co_await read_backend(std::move(account));
}

asio::awaitable<Result<void, AuthError>> KeychainTokenStore::try_put(std::string account,
                                                                     OAuthTokens tokens) {
  // Serialised first, because the record is moved into the cache just below.
  std::string json = tokens_to_json(tokens);
  {
    std::unique_lock lock(cache_mutex_);
    // The cache is updated before the backend is tried and is not rolled back, so the new tokens
    // stay usable in this process when the write fails.
    cache_[account] = std::move(tokens);
  }
  auto set = co_await core::run_blocking(
      pool_, [backend = backend_, service = service_, account, json = std::move(json)]() mutable {
        auto r = backend->set(service, account, json);
        // The lambda is mutable for this: it wipes the JSON it holds once the backend has
        // returned.
        std::fill(json.begin(), json.end(), '\0');
        return r;
      });
  co_return set;
}

asio::awaitable<void> KeychainTokenStore::put(std::string account, OAuthTokens tokens) {
  auto r = co_await try_put(account, std::move(tokens));
  if (!r) {
    log_line(LogComponent::Auth,
             fmt::format(
                 "KeychainTokenStore failed to persist token for account '{}': {} (in-memory cache "
                 "updated; token may not survive restart)",
                 account, r.error().text()));
  }
}

asio::awaitable<void> KeychainTokenStore::remove(std::string account) {
  {
    std::unique_lock lock(cache_mutex_);
    cache_.erase(account);
  }
  auto r = co_await core::run_blocking(pool_, [backend = backend_, service = service_, account] {
    return backend->del(service, account);
  });
  if (!r) {
    log_line(
        LogComponent::Auth,
        fmt::format(
            "KeychainTokenStore failed to delete account '{}' from the keychain: {} (live cache "
            "entry dropped)",
            account, r.error().text()));
  }
}

Result<void, AuthError> remove_migrated_plaintext_file(const fs::path& path) {
  // ENOENT is accepted because the goal, no file at this path, is already met.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(
        AuthError::io_error(io_error_from(std::error_code(errno, std::generic_category()))));
  }
  return {};
}

// Works in two phases: every account is written and verified, and only then is the file removed.
// With accounts a and b, a failure at b leaves a in the keychain and both in the file, so nothing
// is lost and a later run can repeat the work.
Result<void, AuthError> KeychainTokenStore::migrate_from_file(const fs::path& path,
                                                              const std::atomic<bool>* abandoned) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto map = TRY(FileTokenStore::read_file(path));  // empty or blank: no accounts
  const auto remove_file = [&]() -> Result<void, AuthError> {
    // The opener's caller may have given up and opened the file store on this very file.
    if (abandoned && abandoned->load()) {
      return fail(
          AuthError::keychain("migration abandoned after the open time limit; token file kept"));
    }
    return remove_migrated_plaintext_file(path);
  };
  // Without accounts the backend is not called at all.
  if (map.empty()) return remove_file();
  for (const auto& [account, tokens] : map) {
    std::string json = tokens_to_json(tokens);
    auto set = backend_->set(service_, account, json);
    // Wiped before TRY, which may return early.
    std::fill(json.begin(), json.end(), '\0');
    TRY(std::move(set));
    auto back = TRY(backend_->get(service_, account));
    if (!back) {
      return fail(AuthError::keychain(fmt::format(
          "migration verify: keychain returned no value for account '{}' immediately after write",
          account)));
    }
    auto parsed = parse_tokens_json(*back);
    std::fill(back->begin(), back->end(), '\0');
    if (!parsed) {
      return fail(AuthError::keychain(
          fmt::format("migration verify: unparseable keychain readback for '{}': {}", account,
                      parsed.error())));
    }
    // Compares the parsed records, which catches a readback that is valid JSON but holds other
    // data.
    if (!(*parsed == tokens)) {
      return fail(AuthError::keychain(fmt::format(
          "migration verify: keychain readback for '{}' does not match the written token bundle",
          account)));
    }
  }
  // If the file cannot be removed or the opener was abandoned, the error returns here and the
  // cache stays empty.
  TRY(remove_file());
  std::unique_lock lock(cache_mutex_);
  // The verified records become the cache, so their first get needs no tool run.
  cache_ = std::move(map);
  return {};
}

Result<TokenStorePtr, AuthError> open_device_token_store(const fs::path& path, bool force_file,
                                                         KeychainBackendPtr backend,
                                                         core::BlockingPool pool,
                                                         const std::atomic<bool>* abandoned) {
  const auto file_store = [&]() -> Result<TokenStorePtr, AuthError> {
    auto f = TRY(FileTokenStore::open(path));
    return TokenStorePtr(std::move(f));
  };
  // Comes before the probe, so a forced file store never runs the tool.
  if (force_file) return file_store();
  if (!backend->is_available()) {
    log_line(LogComponent::Auth,
             "macOS keychain unavailable (headless/locked?) \u2014 falling back to the plaintext "
             "file store");
    return file_store();
  }
  auto store = std::make_shared<KeychainTokenStore>(backend, std::move(pool));
  // On failure this store is dropped and the file store opens the same path. That open can fail
  // too, for example when the file itself cannot be parsed.
  if (auto migrated = store->migrate_from_file(path, abandoned); !migrated) {
    log_line(
        LogComponent::Auth,
        "keychain token-store migration failed: " + migrated.error().text() +
            " \u2014 falling back to the plaintext file store (existing tokens preserved on disk)");
    return file_store();
  }
  return TokenStorePtr(std::move(store));
}

DeviceStoreOpeners device_store_openers(KeychainBackendPtr backend, core::BlockingPool pool) {
  // Held by both closures through a shared_ptr, so the flag lives as long as either opener. The
  // raw pointer passed to the migration is valid for the whole call because the running closure
  // owns a share.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  DeviceStoreOpeners o;
  o.open_device = [backend, pool, abandoned](
                      const fs::path& path, bool force_file) -> Result<TokenStorePtr, std::string> {
    auto r = open_device_token_store(path, force_file, backend, pool, abandoned.get());
    if (!r) return fail(r.error().text());
    return std::move(*r);
  };
  o.open_file = [abandoned](const fs::path& path) -> Result<TokenStorePtr, std::string> {
    // Set before the file is opened, and not reset: from here on, a migration that reaches its
    // deletion step with this flag fails and leaves the file.
    abandoned->store(true);
    auto r = FileTokenStore::open(path);
    if (!r) return fail(r.error().text());
    return TokenStorePtr(std::move(*r));
  };
  return o;
}

}  // namespace orlin::auth
