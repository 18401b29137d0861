/*
 * Keeps a map of accounts to OAuth tokens in memory and mirrors it to one JSON file. Opening loads
 * the file or creates an empty one. A change goes into the map under the cache lock, then flush
 * serialises the whole map, writes it to a sibling file and renames that over the real one. Cached
 * reads take the cache lock shared, while durable reads parse the file again and bypass the map.
 * flush takes the flush lock first and the cache lock second, so callers must not hold the cache
 * lock.
 */
#include "auth/file_token_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "auth/codec.h"
#include "core/log.h"

namespace orlin::auth {

namespace fs = std::filesystem;

namespace {

AuthError os_error(int err) {
  return AuthError::io_error(io_error_from(std::error_code(err, std::generic_category())));
}

Result<std::string, AuthError> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The check waits for the whole text, since a multi-byte character can straddle two 8192-byte
  // reads.
  if (!is_valid_utf8(out)) {
    return fail(
        AuthError::io_error(IoError{IoErrorKind::Other, {}, "stream did not contain valid UTF-8"}));
  }
  return out;
}

}  // namespace

Result<std::map<std::string, OAuthTokens>, AuthError> FileTokenStore::read_file(
    const fs::path& path) {
  const std::string text = TRY(read_whole(path));
  auto map = parse_token_map(text);
  if (!map) return fail(AuthError::json(map.error()));
  return std::move(*map);
}

Result<std::shared_ptr<FileTokenStore>, AuthError> FileTokenStore::open(const fs::path& path) {
  struct stat st {};
  // Any stat failure leads to creation, but the exclusive create then fails if something does
  // exist at the path. An existing file that cannot be read or parsed fails the opening, so no
  // store is made that could flush an empty map over it.
  if (::stat(path.c_str(), &st) != 0) {
    TRY(create_restricted(path));
    return std::make_shared<FileTokenStore>(path, std::map<std::string, OAuthTokens>{});
  }
  auto cache = TRY(read_file(path));
  return std::make_shared<FileTokenStore>(path, std::move(cache));
}

Result<void, AuthError> FileTokenStore::create_restricted(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  ::close(fd);
  return {};
}

Result<void, AuthError> FileTokenStore::write_temp_atomic(const fs::path& tmp,
                                                          std::string_view bytes) {
  // The sibling is always made fresh: a stale one left by a crash (or planted beside the
  // file) is removed, never reused, so neither its permissions nor a symbolic link in its
  // place can decide where the tokens go or who may read them. unlink removes a link itself,
  // not its target.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  // write may accept only part of the data: if 4096 of 10000 bytes go out, the next call starts at
  // offset 4096 with 5904 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync forces data and metadata to the device on Linux (the role of F_FULLFSYNC).
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  ::close(fd);
  return {};
}

Result<void, AuthError> FileTokenStore::flush() {
  std::lock_guard flush_lock(flush_mutex_);
  std::string bytes;
  {
    // The shared lock covers only the in-memory serialisation, so the cache stays usable during
    // the slow write and sync.
    std::shared_lock lock(cache_mutex_);
    bytes = token_map_to_pretty_json(cache_);
  }
  // The suffix is appended to the full name, so tokens.json gives tokens.json.tmp in the same
  // directory, where a rename can replace the file in one step.
  fs::path tmp = path_;
  tmp += ".tmp";
  auto written = write_temp_atomic(tmp, bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Until this point the old file is untouched. The rename swaps it at once, so read_file, which
  // takes no lock, sees either the old content or the new.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  return {};
}

Result<void, AuthError> FileTokenStore::try_put(const std::string& account, OAuthTokens tokens) {
  {
    // The inner block releases the cache lock before flush takes it again; one thread must not
    // lock a std::shared_mutex twice.
    std::unique_lock lock(cache_mutex_);
    cache_[account] = std::move(tokens);
  }
  return flush();
}

Result<void, AuthError> FileTokenStore::try_remove(const std::string& account) {
  {
    std::unique_lock lock(cache_mutex_);
    cache_.erase(account);
  }
  return flush();
}

boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> FileTokenStore::get(
    std::string account) {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(account);
  if (it == cache_.end()) co_return std::optional<OAuthTokens>{};
  co_return std::optional<OAuthTokens>(it->second);
}

boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> FileTokenStore::get_durable(
    std::string account) {
  // Neither lock is taken and the cache is not refreshed, so a change whose flush failed shows in
  // get but not here.
  auto map = read_file(path_);
  if (!map) co_return fail(std::move(map).error());
  auto it = map->find(account);
  if (it == map->end()) co_return std::optional<OAuthTokens>{};
  co_return std::optional<OAuthTokens>(std::move(it->second));
}

boost::asio::awaitable<void> FileTokenStore::put(std::string account, OAuthTokens tokens) {
  if (auto r = try_put(account, std::move(tokens)); !r) {
    log_line(
        LogComponent::Auth,
        fmt::format("FileTokenStore failed to persist token for account '{}': {} (in-memory cache "
                    "updated; token will not survive restart)",
                    account, r.error().text()));
  }
  co_return;
}

boost::asio::awaitable<void> FileTokenStore::remove(std::string account) {
  if (auto r = try_remove(account); !r) {
    log_line(LogComponent::Auth, fmt::format("FileTokenStore failed to persist removal of account "
                                             "'{}': {} (in-memory cache updated)",
                                             account, r.error().text()));
  }
  co_return;
}

}  // namespace orlin::auth
