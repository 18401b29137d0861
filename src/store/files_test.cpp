/*
 * Exercises the database file helpers on real files, links and directories, each filesystem test
 * in a temporary directory of its own. Classification runs over a table of makers, each of which
 * puts an object on disk, or leaves it out, and returns the path to classify. The other tests call
 * a helper and then check what is left: bytes, names, permission bits or the returned text.
 */
#include "store/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::TempDir;

TEST(ClassifyDbFile, KindsByHeaderAndSize) {
  TempDir dir;
  // The explicit length keeps the NUL as the 16th byte; built from the literal alone, the string
  // would end after 15.
  std::string sqlite_header("SQLite format 3\0", 16);
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;
    DbFileKind kind;
  };
  auto file_of = [](std::string bytes) {
    return [bytes](const TempDir& d) {
      // The cases share one directory, so the name joins size and first byte: the bare header
      // becomes f16-83 ('S' is 83). The mask keeps a byte above 127 from giving a negative number.
      auto p = d.file("f" + std::to_string(bytes.size()) + "-" + std::to_string(bytes[0] & 0xFF));
      testing::write_file(p, bytes);
      return p;
    };
  };
  // Of the random contents, 4096 and 8192 bytes are whole multiples of 4096, while 4095, 6000 and
  // 10 are not. The header outranks the size: 16 + 4080 bytes make exactly 4096 and still count as
  // Plaintext.
  const std::vector<Case> cases = {
      {"4096 random bytes", file_of(testing::random_bytes(4096)), DbFileKind::Encrypted},
      {"8192 random bytes", file_of(testing::random_bytes(8192, 3)), DbFileKind::Encrypted},
      {"4095 random bytes", file_of(testing::random_bytes(4095)), DbFileKind::Unrecognised},
      {"6000 random bytes", file_of(testing::random_bytes(6000)), DbFileKind::Unrecognised},
      {"10 bytes", file_of(testing::random_bytes(10)), DbFileKind::Unrecognised},
      {"header only", file_of(sqlite_header), DbFileKind::Plaintext},
      {"plaintext of whole pages", file_of(sqlite_header + std::string(4080, 'x')),
       DbFileKind::Plaintext},
      {"zero bytes",
       [](const TempDir& d) {
         auto p = d.file("empty");
         testing::write_file(p, "");
         return p;
       },
       DbFileKind::Empty},
      {"directory",
       [](const TempDir& d) {
         auto p = d.file("dir");
         fs::create_directory(p);
         return p;
       },
       DbFileKind::NotAFile},
      {"link to plaintext",
       [&](const TempDir& d) {
         testing::write_file(d.file("target"), sqlite_header);
         fs::create_symlink(d.file("target"), d.file("link"));
         return d.file("link");
       },
       DbFileKind::Plaintext},
      {"dangling link",
       [](const TempDir& d) {
         fs::create_symlink(d.file("nowhere"), d.file("dangling"));
         return d.file("dangling");
       },
       DbFileKind::Absent},
      {"nothing", [](const TempDir& d) { return d.file("missing"); }, DbFileKind::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = classify_db_file(c.make(dir));
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, c.kind);
  }
}

TEST(ShredFile, OverwritesTheFileItselfAndOnlyUnlinksALink) {
  TempDir dir;
  // The length, 1,048,581 bytes, is odd, so overwriting in blocks of any even size has to deal
  // with a partial last block.
  const std::string content = testing::random_bytes((1 << 20) + 5);
  testing::write_file(dir.file("victim"), content);
  // A second name for the same inode shows what was written to it.
  ASSERT_EQ(::link(dir.file("victim").c_str(), dir.file("witness").c_str()), 0);
  auto r = shred_file(dir.file("victim"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(dir.file("victim")));
  EXPECT_EQ(testing::read_file(dir.file("witness")), std::string(content.size(), '\0'));

  testing::write_file(dir.file("target"), "keep me");
  fs::create_symlink(dir.file("target"), dir.file("link"));
  ASSERT_TRUE(*shred_file(dir.file("link")));
  // is_symlink looks at the name itself; exists would follow a link to the target, which must
  // remain.
  EXPECT_FALSE(fs::is_symlink(dir.file("link")));
  EXPECT_EQ(testing::read_file(dir.file("target")), "keep me");

  // A missing file is a success that holds false, not an error.
  auto none = shred_file(dir.file("never-existed"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ShredFile, WithSidecarsAndDiscardStagingRemoveAllFourNames) {
  TempDir dir;
  for (auto suffix : {"", "-wal", "-shm", "-journal"}) {
    testing::write_file(dir.file(std::string("a.db") + suffix), "x");
    testing::write_file(dir.file(std::string("b.db") + suffix), "y");
  }
  ASSERT_TRUE(shred_with_sidecars(dir.file("a.db")));
  ASSERT_TRUE(discard_staging(dir.file("b.db")));
  ASSERT_TRUE(discard_staging(dir.file("b.db")));  // nothing left: still fine
  // Four files were made for each database, so an empty directory shows that both helpers removed
  // the main file and its three companions.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TightenModes, DatabaseAndCompanionsEndOwnerOnly) {
  TempDir dir;
  auto db = dir.file("mail.db");
  testing::write_file(db, "x");
  testing::write_file(dir.file("mail.db-wal"), "x");
  ::chmod(db.c_str(), 0644);
  ::chmod(dir.file("mail.db-wal").c_str(), 0664);
  ASSERT_TRUE(tighten_db_file(db));
  ASSERT_TRUE(tighten_sidecars(db));  // no -shm: not an error
  EXPECT_EQ(testing::file_mode(db), 0600u);
  EXPECT_EQ(testing::file_mode(dir.file("mail.db-wal")), 0600u);
  ASSERT_TRUE(tighten_db_file(db));  // already 0600
  EXPECT_EQ(testing::file_mode(db), 0600u);

  // Unlike an absent companion, an absent main file is an error.
  auto missing = tighten_db_file(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::Open);
}

TEST(LossyText, ReplacesInvalidSequencesOnly) {
  EXPECT_EQ(lossy_text("mail.db"), "mail.db");
  EXPECT_EQ(lossy_text("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(lossy_text("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The two bytes of an unfinished three-byte sequence become one U+FFFD, not two.
  EXPECT_EQ(lossy_text("a\xE2\x82"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orlin::store
