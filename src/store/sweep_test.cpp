/*
 * Runs the sealing of one file and the sweep of a whole directory against real files in a
 * temporary directory, then checks what is on disk afterwards as well as what is returned.
 * Plaintext siblings get their bytes from a database built in a scratch file, and sealed
 * containers are read back through a keyed connection and compared with the source bytes. The last
 * test needs no files: it hands a built report to the logger and captures the lines through a
 * replaced log sink.
 */
#include "store/sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "store/encryption.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::TempDir;

// The inner scope closes the connection before the file is read, so the bytes returned are those
// of a finished database. The scratch file is removed so that it does not lie in the directory a
// test sweeps.
std::string plaintext_db_bytes(const TempDir& dir) {
  auto p = dir.file("scratch.sqlite");
  {
    Connection c = testing::raw_open(p, nullptr);
    testing::exec(c, "CREATE TABLE t(x); INSERT INTO t VALUES ('secret mail');");
  }
  auto bytes = testing::read_file(p);
  fs::remove(p);
  return bytes;
}

// The bytes of one part of a sealed container.
std::string sealed_part(const fs::path& container, const StoreKey& key, std::string_view part,
                        std::int64_t* len, std::vector<std::int64_t>* chunk_sizes) {
  auto c = open_readonly_keyed(container, &key);
  EXPECT_TRUE(c);
  // On this path neither out parameter is written, and the caller sees an empty part.
  if (!c) return {};
  auto st = c->prepare("SELECT len FROM sealed_part WHERE part = ?1");
  (void)st->bind(1, part);
  *len = *st->step() ? st->column_int64(0) : -1;
  // The order by seq matters: the chunks are joined in the order they arrive, and SQL promises no
  // order without it.
  auto chunks = c->prepare("SELECT bytes FROM sealed_chunk WHERE part = ?1 ORDER BY seq");
  (void)chunks->bind(1, part);
  std::string out;
  while (*chunks->step()) {
    auto b = chunks->column_blob(0);
    // Sizes are appended, so a caller that reuses the vector for another part has to clear it
    // first.
    chunk_sizes->push_back(static_cast<std::int64_t>(b.size()));
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

// Any added or dropped character, such as the space where two adjacent literals join, moves the
// length off 213.
TEST(SealedContainer, SchemaTextIsExact) { EXPECT_EQ(kSealedSchema.size(), 213u); }

TEST(SealRawFile, ChunksOfOneMebibyteAndAWalPart) {
  auto key = testing::test_key();
  struct Case {
    const char* name;
    std::size_t size;
    bool with_wal;
    std::vector<std::int64_t> chunks;
  };
  // The sizes sit on the chunk boundaries. 2 MiB must give two full chunks and no empty third; an
  // empty file gives a part with length 0 and no chunks; 1048576 + 17 bytes give one full chunk
  // and one of 17.
  const std::vector<Case> cases = {
      {"exactly 2 MiB", 2u << 20, false, {1 << 20, 1 << 20}},
      {"empty", 0, false, {}},
      {"odd size with a wal", (1u << 20) + 17, true, {1 << 20, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto source = dir.file("mail.db.corrupt-1");
    const std::string main_bytes = testing::random_bytes(c.size, 11);
    testing::write_file(source, main_bytes);
    if (c.with_wal) testing::write_file(with_suffix(source, "-wal"), "wal bytes");

    auto container = seal_raw_file(source, key);
    ASSERT_TRUE(container) << container.error().display();
    EXPECT_EQ(*container, dir.file("mail.db.corrupt-1.sealed"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(with_suffix(source, "-wal")));
    EXPECT_FALSE(fs::exists(dir.file("mail.db.corrupt-1.sealed.encmig-new")));
    EXPECT_EQ(*classify_db_file(*container), DbFileKind::Encrypted);
    EXPECT_EQ(testing::file_mode(*container), 0600u);

    std::int64_t len = 0;
    std::vector<std::int64_t> sizes;
    EXPECT_EQ(sealed_part(*container, key, "main", &len, &sizes), main_bytes);
    EXPECT_EQ(len, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(sizes, c.chunks);
    sizes.clear();
    // Without a WAL the container has no "wal" row, so the length is -1, which tells a missing
    // part from an empty one with length 0. With it, "wal bytes" counts 9.
    std::string wal = sealed_part(*container, key, "wal", &len, &sizes);
    EXPECT_EQ(wal, c.with_wal ? "wal bytes" : "");
    EXPECT_EQ(len, c.with_wal ? 9 : -1);
  }
}

TEST(SweepPlaintextSiblings, EncryptsSealsShredsAndLeavesTheRestAlone) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  const std::string plain = plaintext_db_bytes(dir);
  {
    Connection c = testing::raw_open(db, &key);
    testing::exec(c, "CREATE TABLE t(x)");
  }
  // 5000 bytes is no multiple of any SQLite page size, while the 4096 bytes of mail.db.enc are.
  // The first is expected to be sealed and the second to pass as encrypted, though both hold
  // random bytes.
  testing::write_file(dir.file("mail.db.corrupt-1"), testing::random_bytes(5000));
  testing::write_file(dir.file("mail.db.old"), plain);
  testing::write_file(dir.file("mail.db.empty"), "");
  testing::write_file(dir.file("mail.db.enc"), testing::random_bytes(4096));
  // Each of these gets the bytes of a real plaintext database, so only its name can keep it from
  // being encrypted or shredded.
  const std::vector<std::string> untouched = {
      "mail.db.encmig-new", "mail.db-wal", "mail.db.x.sealed", "mail.db.x-journal", "other.db.bak"};
  for (const auto& name : untouched) testing::write_file(dir.file(name), plain);
  auto staging = dir.file(".mail.db.pre-vstage-123");
  fs::create_directory(staging);
  testing::write_file(staging / "a", "copy");
  testing::write_file(staging / "b", "copy");
  auto stuck = dir.file(".mail.db.pre-vstage-456");
  // A subdirectory inside the staging directory is what keeps it from being emptied, and so it has
  // to end up in left_on_disk.
  fs::create_directories(stuck / "inner");

  SweepReport report = sweep_plaintext_siblings(db, key);

  // Whole vectors are compared here, so an extra entry fails the test just as a missing one does.
  EXPECT_EQ(report.encrypted, std::vector<fs::path>{dir.file("mail.db.old")});
  EXPECT_EQ(report.sealed, std::vector<fs::path>{dir.file("mail.db.corrupt-1")});
  EXPECT_EQ(report.shredded, std::vector<fs::path>{staging});
  ASSERT_EQ(report.left_on_disk.size(), 1u);
  EXPECT_EQ(report.left_on_disk[0].first, stuck);
  EXPECT_EQ(report.left_on_disk[0].second, "could not empty a backup staging directory");

  EXPECT_EQ(*classify_db_file(dir.file("mail.db.old")), DbFileKind::Encrypted);
  EXPECT_FALSE(fs::exists(dir.file("mail.db.corrupt-1")));
  EXPECT_TRUE(fs::exists(dir.file("mail.db.corrupt-1.sealed")));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(testing::read_file(dir.file("mail.db.empty")), "");
  // The same length and default seed produce the same bytes again, so no copy had to be kept.
  EXPECT_EQ(testing::read_file(dir.file("mail.db.enc")), testing::random_bytes(4096));
  for (const auto& name : untouched) {
    EXPECT_EQ(testing::read_file(dir.file(name)), plain) << name;
  }
}

TEST(SweepPlaintextSiblings, AnUnreadableSiblingIsReportedStillOnDisk) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  TempDir dir;
  auto key = testing::test_key();
  // No mail.db is created: the sweep needs just its path to find the siblings. Mode 0 then makes
  // opening this one fail for an ordinary user.
  testing::write_file(dir.file("mail.db.locked"), "x");
  ::chmod(dir.file("mail.db.locked").c_str(), 0);
  auto report = sweep_plaintext_siblings(dir.file("mail.db"), key);
  ASSERT_EQ(report.left_on_disk.size(), 1u);
  EXPECT_EQ(report.left_on_disk[0].second, "Permission denied");
}

TEST(LogSweep, OneLinePerEntry) {
  std::vector<std::string> lines;
  set_log_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  SweepReport r;
  log_sweep(r);
  EXPECT_TRUE(lines.empty());
  r.encrypted = {"/d/mail.db.old"};
  r.sealed = {"/d/mail.db.corrupt-1"};
  r.shredded = {"/d/.mail.db.pre-vstage-1"};
  r.left_on_disk = {{"/d/mail.db.x", "no space; shred: busy"}};
  log_sweep(r);
  // The sink refers to the local vector, so it is taken out before that vector goes away.
  set_log_sink_for_testing({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "orlin-mail-store: encrypted plaintext copy /d/mail.db.old",
                       "orlin-mail-store: sealed unreadable plaintext copy /d/mail.db.corrupt-1 "
                       "into an encrypted container",
                       "orlin-mail-store: shredded plaintext copy /d/.mail.db.pre-vstage-1",
                       "orlin-mail-store: WARNING plaintext copy /d/mail.db.x is still on disk: "
                       "no space; shred: busy",
                   }));
}

}  // namespace
}  // namespace orlin::store
