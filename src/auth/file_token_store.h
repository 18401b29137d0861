#pragma once
// The plain file token store: every account's `OAuthTokens` in one JSON file (normally
// "orlin-mail-tokens.json" beside the database), created owner-only (0600), read once at
// opening and held in memory, and rewritten whole after every change through a sibling
// "<path>.tmp" that is written, synced and renamed over the file.
//
// Contract:
//  * `open` creates a missing file (empty, 0600) and starts empty; an existing file must
//    hold one JSON object of records, or be empty / white space only (no accounts).
//  * `get` serves the cache; `get_durable` re-reads the file every time.
//  * `put` / `remove` change the cache, then flush; a failed flush is reported on standard
//    error and the cache keeps the change (the caller is not told).
//  * Flushes are serialised: each takes its snapshot of the cache while no other flush is
//    writing, so the file always ends with the newest snapshot and two writers never
//    interleave on the temporary file.
//  * File work runs on the calling task; no lock is held across an await.
// Thread-safe.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "auth/oauth_tokens.h"

namespace orlin::auth {

class FileTokenStore final : public TokenStore {
 public:
  static Result<std::shared_ptr<FileTokenStore>, AuthError> open(const std::filesystem::path& path);

  // Exclusive creation with mode 0600, closed at once.
  static Result<void, AuthError> create_restricted(const std::filesystem::path& path);
  // Create-or-truncate (0600 when new), write everything, fsync, close.
  static Result<void, AuthError> write_temp_atomic(const std::filesystem::path& tmp,
                                                   std::string_view bytes);
  // Reads and parses a token file (empty or blank: no accounts).
  static Result<std::map<std::string, OAuthTokens>, AuthError> read_file(
      const std::filesystem::path& path);

  Result<void, AuthError> flush();
  Result<void, AuthError> try_put(const std::string& account, OAuthTokens tokens);
  Result<void, AuthError> try_remove(const std::string& account);

  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get(
      std::string account) override;
  boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get_durable(
      std::string account) override;
  boost::asio::awaitable<void> put(std::string account, OAuthTokens tokens) override;
  boost::asio::awaitable<void> remove(std::string account) override;

  const std::filesystem::path& path() const { return path_; }

  FileTokenStore(std::filesystem::path path, std::map<std::string, OAuthTokens> cache)
      : path_(std::move(path)), cache_(std::move(cache)) {}

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex cache_mutex_;
  std::map<std::string, OAuthTokens> cache_;
  std::mutex flush_mutex_;  // one flush at a time, snapshot included
};

}  // namespace orlin::auth
