/*
 * Wraps POSIX file calls for a database file and the companions whose names are derived from it:
 * probing, syncing, zeroing, unlinking and restricting modes. Descriptors opened here are held by
 * a small owner that closes them on early returns, and system failures are captured from errno at
 * the point of the call. The functions keep no state between calls, but the umask guard changes a
 * setting of the whole process. The last part repairs file names into valid UTF-8 and reads the
 * clock.
 */
#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace orlin::store {

namespace {

// Call this directly after the failing call, since a later library call may overwrite errno. In a
// return statement it runs before the local Fd destructor closes its descriptor.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// The explicit 16 keeps the trailing NUL in the view. Without it the view would end at 15
// characters and never equal the 16 bytes read from a file.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::size_t kPage = 4096;
constexpr std::size_t kShredBlock = 1 << 20;

// Closes a descriptor when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error.
  Result<void, std::error_code> close() {
    int fd = fd_;
    // Cleared before closing so the destructor cannot close the same number again, even when close
    // reports an error; by then it might belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno_code());
    return {};
  }

 private:
  int fd_;
};

// A write may accept fewer bytes than asked, so the pointer and the remainder advance by what was
// taken: 600 of 1000 bytes leaves 400 for the next round. An interrupted call is repeated.
Result<void, std::error_code> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_code());
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

std::string_view kind_name(DbFileKind k) {
  switch (k) {
    case DbFileKind::Absent:
      return "Absent";
    case DbFileKind::NotAFile:
      return "NotAFile";
    case DbFileKind::Empty:
      return "Empty";
    case DbFileKind::Plaintext:
      return "Plaintext";
    case DbFileKind::Encrypted:
      return "Encrypted";
    case DbFileKind::Unrecognised:
      return "Unrecognised";
  }
  return "";
}

Result<DbFileKind, std::error_code> classify_db_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DbFileKind::Absent;
    return fail(errno_code());
  }
  if (!S_ISREG(st.st_mode)) return DbFileKind::NotAFile;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_code());
  std::array<char, 16> head{};
  std::size_t got = 0;
  // Loops because one read may return fewer than 16 bytes before the end of the file.
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_code());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return DbFileKind::Empty;
  if (got < head.size()) return DbFileKind::Unrecognised;
  if (std::string_view(head.data(), head.size()) == kSqliteHeader) return DbFileKind::Plaintext;
  // Encrypted is inferred from size alone, once the plaintext header is ruled out: 8192 bytes
  // qualify as two pages, 5000 bytes end up Unrecognised. No key is tried here.
  if (size >= kPage && size % kPage == 0) return DbFileKind::Encrypted;
  return DbFileKind::Unrecognised;
}

StoreError io_open_err(const std::error_code& ec) {
  return StoreError::unavailable("cantopen", ec.message());
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  // Appends to the text of the path without a separator, so "mail.db" becomes "mail.db-wal"; the
  // /= operator would name a child entry instead.
  p += std::string(suffix);
  return p;
}

std::array<fs::path, 3> sidecars(const fs::path& path) {
  return {with_suffix(path, "-wal"), with_suffix(path, "-shm"), with_suffix(path, "-journal")};
}

Result<void, std::error_code> full_sync(int fd) {
#ifdef F_FULLFSYNC
  // If the platform has this request but the file system refuses it, control falls through to
  // plain fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail(errno_code());
  return {};
}

Result<void, std::error_code> sync_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_code());
  TRY(full_sync(fd.get()));
  return fd.close();
}

fs::path parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "mail.db" has an empty parent, and opening an empty path would fail.
  if (parent.empty()) return fs::path(".");
  return parent;
}

// Syncing a file need not persist its directory entry. The functions here that create or unlink
// files do not call this, so a caller that needs the change to survive a crash must do so.
Result<void, std::error_code> sync_parent(const fs::path& path) {
  Fd fd(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_code());
  TRY(full_sync(fd.get()));
  return fd.close();
}

Result<bool, std::error_code> shred_file(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link skips the overwrite and goes
  // straight to unlink.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(errno_code());
  }
  if (S_ISREG(st.st_mode)) {
    // O_NOFOLLOW: a link swapped in after the lstat makes the open fail instead of
    // letting zeros reach the link's target.
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_code());
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(errno_code());
    // Device and inode together identify a file; a mismatch means the path was replaced between
    // the two calls, and nothing is written or unlinked.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
      return fail(std::make_error_code(std::errc::file_exists));
    }
    std::vector<std::uint8_t> zeros(kShredBlock, 0);
    // The length comes from the first lstat. A file of 2.5 MiB takes two full blocks and one of
    // 0.5 MiB; an empty file takes none.
    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      std::size_t n = left < kShredBlock ? static_cast<std::size_t>(left) : kShredBlock;
      TRY(write_all(fd.get(), zeros.data(), n));
      left -= n;
    }
    // Must come before the unlink: once the last name is gone, the system may drop zeros that were
    // not yet written out.
    TRY(full_sync(fd.get()));
    TRY(fd.close());
  }
  if (::unlink(path.c_str()) != 0) return fail(errno_code());
  return true;
}

Result<void, std::error_code> shred_with_sidecars(const fs::path& path) {
  TRY(shred_file(path));
  for (const auto& s : sidecars(path)) TRY(shred_file(s));
  return {};
}

Result<void, std::error_code> discard_staging(const fs::path& path) {
  auto remove_one = [](const fs::path& p) -> Result<void, std::error_code> {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(errno_code());
    return {};
  };
  TRY(remove_one(path));
  for (const auto& s : sidecars(path)) TRY(remove_one(s));
  return {};
}

Result<void, StoreError> tighten_db_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(StoreError::open(errno_code().message()));
  // Only the nine permission bits are compared. Both 0644 and 0400 are changed to 0600, while a
  // file already at 0600 is left untouched.
  if ((st.st_mode & 0777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0) return fail(StoreError::open(errno_code().message()));
  }
  return {};
}

Result<void, StoreError> tighten_sidecars(const fs::path& path) {
  for (std::string_view suffix : {"-wal", "-shm"}) {
    fs::path p = with_suffix(path, suffix);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(StoreError::open(errno_code().message()));
    }
    TRY(tighten_db_file(p));
  }
  return {};
}

Result<void, std::error_code> create_new_private(const fs::path& path) {
  // O_EXCL makes the call fail if anything, even a dangling link, already has this name. The umask
  // can only remove bits from 0600, never add them.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errno_code());
  return fd.close();
}

// umask returns the mask it replaces, which is kept for the destructor. Nested guards must end in
// reverse order to restore the original.
ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(previous_); }

std::string lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, such as a stray 0x80 or 0xFF, which makes
    // ok false below.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    }
    std::size_t k = 1;
    bool ok = n > 0;
    for (; ok && k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Smallest code point allowed for n continuation bytes, which rejects overlong forms: C0 80
    // decodes to 0, below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
      continue;
    }
    // A complete but forbidden sequence advances by one byte, so its continuation bytes are
    // replaced separately: the surrogate ED A0 80 yields three marks, while a truncated E2 82 at
    // the end yields one.
    out.append("\xEF\xBF\xBD");
    // One replacement for the lead byte and the continuation bytes accepted after it.
    i += ok ? 1 : k;
  }
  return out;
}

std::string file_name_text(const fs::path& path) { return lossy_text(path.filename().native()); }

std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace orlin::store
