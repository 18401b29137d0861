/*
 * Finds leftover copies beside the database whose names extend its own, and encrypts, seals or
 * shreds them. A plaintext database is encrypted in place; what cannot be encrypted or recognised
 * is sealed into a new encrypted container. Sealing writes a staging file, checks it against the
 * source, renames it and only then shreds the source. If sealing fails the sweep shreds the copy
 * as well, so its data can be lost. Backup staging directories are emptied and removed, and the
 * outcome goes into a SweepReport, which log_sweep turns into log lines.
 */
#include "store/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "store/db.h"
#include "store/encryption.h"

namespace orlin::store {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// Call it straight after the failing call, before anything else can change errno.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap around for a shorter s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one; a failed call counts as
  // no.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Directory entries in listing order, "." and ".." left out; none when it cannot be read.
std::optional<std::vector<std::string>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Sole owner of a descriptor; copying is off because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A chunk buffer that is zeroed however the copy ends: it holds mail data in plaintext.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kChunk, 0);
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(bytes); }
};

struct Part {
  std::string_view name;
  fs::path file;
};

// Opens a part for reading: none when it does not exist.
Result<std::optional<int>, StoreError> open_part(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A source without a -wal file is normal, so absence is a value here and not an error.
    if (errno == ENOENT) return std::optional<int>{};
    return fail(io_open_err(errno_code()));
  }
  return std::optional<int>(fd);
}

// Each part is stored as numbered chunks of up to 1 MiB plus one sealed_part row with its original
// name and total length. A file of 2.5 MiB gives seq 0, 1 and 2 and a length of 2621440; an empty
// file gives no chunk and length 0.
Result<void, StoreError> write_container(const fs::path& staging, const StoreKey& key,
                                         const std::vector<Part>& parts) {
  auto conn_r = Connection::open(staging.native(), kStoreOpenFlags);
  if (!conn_r) return fail(StoreError::open(conn_r.error().message));
  Connection conn = std::move(*conn_r);
  // SQLCipher needs the key before the first statement that touches the database.
  TRY(key_connection(conn, key));
  if (auto r = conn.exec(kSealedSchema); !r) return fail(StoreError::open(r.error().message));
  // The parts share one transaction, so an error return before COMMIT leaves none of them
  // committed.
  if (auto r = conn.exec("BEGIN"); !r) return fail(StoreError::open(r.error().message));

  WipedBuffer owner;
  auto& buf = owner.bytes;
  for (const auto& part : parts) {
    auto fd_r = TRY(open_part(part.file));
    if (!fd_r) continue;
    Fd fd(*fd_r);
    std::int64_t seq = 0;
    std::int64_t total = 0;
    while (true) {
      auto n = read_full(fd.get(), buf);
      if (!n) return fail(io_open_err(n.error()));
      if (*n == 0) break;
      auto st = conn.prepare("INSERT INTO sealed_chunk(part, seq, bytes) VALUES (?1, ?2, ?3)");
      if (!st) return fail(StoreError::open(st.error().message));
      auto ok = st->bind(1, part.name);
      if (ok) ok = st->bind(2, seq);
      if (ok) ok = st->bind_blob(3, std::span<const std::uint8_t>(buf).first(*n));
      if (ok) {
        auto s = st->step();
        if (!s) ok = fail(s.error());
      }
      if (!ok) return fail(StoreError::open(ok.error().message));
      ++seq;
      total += static_cast<std::int64_t>(*n);
      // read_full comes back short only at end of file, so a short chunk is the last one. A file
      // of exactly 1 MiB needs a second read, which returns 0.
      if (*n < kChunk) break;
    }
    wipe(buf);
    auto st = conn.prepare("INSERT INTO sealed_part(part, original_name, len) VALUES (?1, ?2, ?3)");
    if (!st) return fail(StoreError::open(st.error().message));
    auto ok = st->bind(1, part.name);
    if (ok) ok = st->bind(2, std::string_view(file_name_text(part.file)));
    if (ok) ok = st->bind(3, total);
    if (ok) {
      auto s = st->step();
      if (!s) ok = fail(s.error());
    }
    if (!ok) return fail(StoreError::open(ok.error().message));
  }
  if (auto r = conn.exec("COMMIT"); !r) return fail(StoreError::open(r.error().message));
  return {};
}

// Reopens the container read-only with the key and compares it with the sources byte by byte,
// because the sources are shredded afterwards.
Result<void, StoreError> verify_container(const fs::path& staging, const StoreKey& key,
                                          const std::vector<Part>& parts) {
  auto conn_r = Connection::open(staging.native(), kReadOnlyOpenFlags);
  if (!conn_r) return fail(StoreError::open(conn_r.error().message));
  TRY(key_connection(*conn_r, key));
  WipedBuffer owner;
  auto& buf = owner.bytes;
  for (const auto& part : parts) {
    auto fd_r = TRY(open_part(part.file));
    if (!fd_r) continue;
    Fd fd(*fd_r);
    auto st = conn_r->prepare("SELECT bytes FROM sealed_chunk WHERE part = ?1 ORDER BY seq");
    if (!st) return fail(StoreError::open(st.error().message));
    if (auto b = st->bind(1, part.name); !b) return fail(StoreError::open(b.error().message));
    while (true) {
      auto row = st->step();
      if (!row) return fail(StoreError::open(row.error().message));
      if (!*row) break;
      auto chunk = st->column_blob(0);
      if (chunk.size() > buf.size())
        return fail(StoreError::open("sealed copy differs from the original"));
      auto n = read_full(fd.get(), std::span<std::uint8_t>(buf).first(chunk.size()));
      if (!n) return fail(io_open_err(n.error()));
      if (*n != chunk.size() || !std::equal(chunk.begin(), chunk.end(), buf.begin())) {
        return fail(StoreError::open("sealed copy differs from the original"));
      }
    }
    // After the last chunk the source must be at its end; one more readable byte means that the
    // container lacks data.
    std::uint8_t extra = 0;
    auto n = read_full(fd.get(), std::span<std::uint8_t>(&extra, 1));
    if (!n) return fail(io_open_err(n.error()));
    if (*n != 0) return fail(StoreError::open("sealed copy is shorter than the original"));
    wipe(buf);
  }
  return {};
}

// Runs after sealing failed: the copy is destroyed rather than left readable. Only if that fails
// too does it count as left on disk, with both reasons.
void record_sealing_failure(SweepReport& report, const fs::path& c, const StoreError& seal_err) {
  if (auto s = shred_with_sidecars(c); s) {
    report.shredded.push_back(c);
  } else {
    report.left_on_disk.emplace_back(c, seal_err.display() + "; shred: " + s.error().message());
  }
}

}  // namespace

// Loops over partial reads and EINTR, so a count below buf.size() means end of file. The chunk
// loop in write_container relies on this.
Result<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_code());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<fs::path, StoreError> seal_raw_file(const fs::path& source, const StoreKey& key) {
  const fs::path container = with_suffix(source, ".sealed");
  // For mail.db.bak the container is mail.db.bak.sealed and the staging file
  // mail.db.bak.sealed.encmig-new.
  const fs::path staging = with_suffix(container, ".encmig-new");
  if (auto r = discard_staging(staging); !r) return fail(io_open_err(r.error()));
  // SQLite may hold committed pages only in the -wal file, so it is sealed along with the main
  // file.
  const std::vector<Part> parts = {{"main", source}, {"wal", with_suffix(source, "-wal")}};
  {
    ScopedUmask mask(077);
    auto built = [&]() -> Result<void, StoreError> {
      if (auto r = create_new_private(staging); !r) return fail(io_open_err(r.error()));
      TRY(write_container(staging, key, parts));
      TRY(verify_container(staging, key, parts));
      // The order matters: the file is synced before the rename and its directory after it, so
      // that a crash does not leave the final name on unfinished data or lose the name once the
      // source is shredded.
      if (auto r = sync_file(staging); !r) return fail(io_open_err(r.error()));
      std::error_code ec;
      fs::rename(staging, container, ec);
      if (ec) return fail(io_open_err(ec));
      if (auto r = sync_parent(container); !r) return fail(io_open_err(r.error()));
      return {};
    }();
    if (!built) {
      (void)discard_staging(staging);
      return fail(std::move(built).error());
    }
  }
  // The container is already in place here, so an error means that the source could not be
  // shredded, not that sealing itself failed.
  if (auto r = shred_with_sidecars(source); !r) return fail(io_open_err(r.error()));
  return container;
}

SweepReport sweep_plaintext_siblings(const fs::path& db_path, const StoreKey& key) {
  SweepReport report;
  const std::string d = file_name_text(db_path);
  if (d.empty()) return report;
  const fs::path dir = parent_dir(db_path);
  auto names = list_dir(dir);
  if (!names) return report;

  // For mail.db the two prefixes are "mail.db." and ".mail.db.pre-vstage-"; mail.db itself and
  // mail.db-wal match neither.
  const std::string file_prefix = d + ".";
  const std::string staging_prefix = "." + d + ".pre-vstage-";
  std::vector<fs::path> candidates;
  std::vector<fs::path> staging_dirs;
  for (const auto& raw : *names) {
    // The lossy text serves name matching only; the path is built from the raw bytes so that it
    // names the real file.
    const std::string e = lossy_text(raw);
    const fs::path p = dir / raw;
    if (starts_with(e, staging_prefix) && is_dir(p)) {
      staging_dirs.push_back(p);
      continue;
    }
    if (!starts_with(e, file_prefix)) continue;
    std::string_view r = std::string_view(e).substr(file_prefix.size());
    // These four tests skip migration files such as mail.db.encmig-new, finished containers such
    // as mail.db.bak.sealed, and the sidecars and journals, which are not databases by themselves.
    if (r.size() >= 7 && starts_with(r, "encmig-")) continue;
    if (r.size() >= 6 && ends_with(r, "sealed")) continue;
    if (r.size() >= 4 && (ends_with(e, "-wal") || ends_with(e, "-shm"))) continue;
    if (r.size() >= 8 && ends_with(e, "-journal")) continue;
    if (is_regular(p)) candidates.push_back(p);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  for (const auto& c : candidates) {
    auto kind = classify_db_file(c);
    if (!kind) {
      report.left_on_disk.emplace_back(c, kind.error().message());
      continue;
    }
    DbFileKind k = *kind;
    if (k == DbFileKind::Plaintext) {
      // Both steps must succeed. If either fails, its error is dropped and the file goes on to
      // sealing as if it were unrecognised.
      auto enc = recover_interrupted_migration(c, key);
      if (enc) {
        if (auto e = encrypt_plaintext_in_place(c, key); e) {
          report.encrypted.push_back(c);
          continue;
        }
      }
      k = DbFileKind::Unrecognised;
    }
    // A file of another kind is left alone and does not appear in the report.
    if (k == DbFileKind::Unrecognised) {
      auto sealed = seal_raw_file(c, key);
      if (sealed) {
        report.sealed.push_back(c);
      } else {
        record_sealing_failure(report, c, sealed.error());
      }
    }
  }

  for (const auto& g : staging_dirs) {
    bool shred_failed = false;
    if (auto entries = list_dir(g)) {
      for (const auto& name : *entries) {
        if (!shred_file(g / name)) shred_failed = true;
      }
    }
    bool removed = false;
    // rmdir removes only an empty directory, so it also decides the case where the listing above
    // failed.
    if (!shred_failed) removed = ::rmdir(g.c_str()) == 0;
    if (removed) {
      report.shredded.push_back(g);
    } else {
      report.left_on_disk.emplace_back(g, "could not empty a backup staging directory");
    }
  }
  return report;
}

void log_sweep(const SweepReport& report) {
  for (const auto& p : report.encrypted) {
    log_line(LogComponent::Store, "encrypted plaintext copy " + p.string());
  }
  for (const auto& p : report.sealed) {
    log_line(LogComponent::Store,
             "sealed unreadable plaintext copy " + p.string() + " into an encrypted container");
  }
  for (const auto& p : report.shredded) {
    log_line(LogComponent::Store, "shredded plaintext copy " + p.string());
  }
  for (const auto& [p, reason] : report.left_on_disk) {
    log_line(LogComponent::Store,
             "WARNING plaintext copy " + p.string() + " is still on disk: " + reason);
  }
}

}  // namespace orlin::store
