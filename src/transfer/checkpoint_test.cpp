/*
 * Checks import checkpoints against real files in a temporary directory: where they live, the
 * exact bytes saved, what loading refuses and which permissions result. The content tests save or
 * write a file, then read its text or load it back. The permission tests set modes by hand first,
 * since tightening and refusal show only from a known starting mode.
 */
#include "transfer/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "transfer/import_source.h"
#include "transfer/test_support.h"

namespace orlin::transfer {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(CheckpointPaths, BesideTheDatabase) {
  EXPECT_EQ(import_checkpoint_dir_beside("/data/mail.sqlite"),
            fs::path("/data/import-checkpoints"));
  EXPECT_EQ(import_checkpoint_dir_beside("mail.sqlite"), fs::path("import-checkpoints"));
  const fs::path p = checkpoint_path_for("/d", "a1", "/tmp/x.mbox");
  // The explicit length 14 counts 2 for the account, 1 for the NUL and 11 for the source; without
  // it the string would end at the NUL, after "a1".
  EXPECT_EQ(p, fs::path("/d/import-" + content_hash(std::string("a1\0/tmp/x.mbox", 14)) + ".json"));
  // 7 for "import-", 32 for the hash and 5 for ".json".
  EXPECT_EQ(p.filename().string().size(), 44u);
  // The source is hashed as text, so a trailing slash gives another file.
  EXPECT_NE(checkpoint_path_for("/d", "a1", "/tmp/x.mbox/"), p);
}

TEST(Checkpoint, SaveLoadRoundTripIsPrivateAndAtomic) {
  TempDir dir;
  const fs::path cp_dir = dir.path() / "nested" / "import-checkpoints";
  const fs::path path = cp_dir / "import-x.json";
  // The counters add up, 50 imported + 7 skipped + 3 failed = 60 done. A file source leaves
  // entries_done unset, so its key must be missing from the text below.
  ImportCheckpoint cp{"/src/a.mbox", 1234, 60, 50, 7, 3, 4096, "abcd", std::nullopt};
  ASSERT_TRUE(save_checkpoint(path, cp));
  EXPECT_EQ(testing::read_file(path),
            R"({"byte_offset":1234,"failed":3,"imported":50,"messages_done":60,"skipped":7,)"
            R"("source_path":"/src/a.mbox","source_prefix_hash":"abcd","source_size":4096})");
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(testing::file_mode(cp_dir), 0700u);
  EXPECT_EQ(load_checkpoint(path), cp);
  // A folder's place: its entries handled, in the key order.
  const ImportCheckpoint folder{"/src/Maildir", 0, 9, 8, 0, 1, 12, "ef01", 10};
  ASSERT_TRUE(save_checkpoint(path, folder));
  EXPECT_EQ(testing::read_file(path),
            R"({"byte_offset":0,"entries_done":10,"failed":1,"imported":8,"messages_done":9,)"
            R"("skipped":0,"source_path":"/src/Maildir","source_prefix_hash":"ef01",)"
            R"("source_size":12})");
  EXPECT_EQ(load_checkpoint(path), folder);
  // No temporary file stays behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cp_dir)) ++entries;
  // Two saves went into this directory; a count above 1 would mean a temporary file was not
  // renamed away.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(save_checkpoint(std::nullopt, cp));
  EXPECT_EQ(load_checkpoint(std::nullopt), std::nullopt);
}

TEST(Checkpoint, LoadRefusesWhatItCannotTrust) {
  TempDir dir;
  const fs::path path = dir.file("c.json");
  // Left open, without "failed" and the closing brace, so that each case can finish the object in
  // its own way.
  const std::string base =
      R"("source_path":"/s","byte_offset":1,"messages_done":2,"imported":3,"skipped":0)";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"complete", "{" + base + R"(,"failed":0})", true},
      {"older form with keys", "{" + base + R"(,"failed":0,"committed_keys":["mid:<a>",5]})", true},
      {"unknown key", "{" + base + R"(,"failed":0,"extra":true})", true},
      {"negative", "{" + base + R"(,"failed":-1})", false},
      {"fraction", "{" + base + R"(,"failed":1.5})", false},
      {"missing counter", "{" + base + "}", false},
      {"keys not an array", "{" + base + R"(,"failed":0,"committed_keys":{}})", false},
      {"bad identity", "{" + base + R"(,"failed":0,"source_size":"big"})", false},
      {"bad folder place", "{" + base + R"(,"failed":0,"entries_done":-1})", false},
      {"not an object", "[1]", false},
      {"truncated", "{" + base, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    EXPECT_EQ(load_checkpoint(path).has_value(), c.loads);
  }
  EXPECT_EQ(load_checkpoint(dir.file("missing.json")), std::nullopt);
}

TEST(Checkpoint, AnExistingFolderIsMadeOwnerOnly) {
  TempDir dir;
  const fs::path cp_dir = dir.file("import-checkpoints");
  ASSERT_TRUE(fs::create_directory(cp_dir));
  ASSERT_EQ(::chmod(cp_dir.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dir(cp_dir));
  EXPECT_EQ(testing::file_mode(cp_dir), 0700u);
  // Saving tightens it as well, should it have been widened since.
  ASSERT_EQ(::chmod(cp_dir.c_str(), 0775), 0);
  ASSERT_TRUE(save_checkpoint(cp_dir / "c.json", ImportCheckpoint{}));
  EXPECT_EQ(testing::file_mode(cp_dir), 0700u);
  // Something other than a folder in its place is refused.
  write_file(dir.file("file"), "x");
  auto refused = create_private_dir(dir.file("file"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

TEST(Checkpoint, SaveIntoUnwritableDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  const fs::path ro = dir.file("ro");
  ASSERT_TRUE(create_private_dir(ro));
  ::chmod(ro.c_str(), 0500);
  // Saving calls create_private_dir again, which leaves 0500 as it is because no group or other
  // bits are set. Were the owner's write bit restored there, this save would succeed.
  auto saved = save_checkpoint(ro / "c.json", ImportCheckpoint{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(ro / "c.json"));
}

}  // namespace
}  // namespace orlin::transfer
