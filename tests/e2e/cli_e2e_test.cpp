// The process entry as the host sees it before any command is served: the command line,
// the key frame and the store open, with their exact output streams and statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "process.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "store/store_key.h"

namespace orlin::e2e {
namespace {

// The tests pass this path straight to run_process, so it must name an executable that already
// exists when they run.
const std::string kBinary = ORLIN_DAEMON_BINARY;
// Both lines are compared whole with standard error, so changing a space or a line break in the
// daemon's usage text fails the test.
const std::string kUsage =
    "orlin-mail-engined: usage: orlin-mail-engined --db <path> | --version\n"
    "accounts + credentials arrive ONLY via add_account frames on stdin\n";
// Both keys are 64 hex digits, so either passes the checks on the key frame. Using the wrong one
// shows up later, when an existing database is opened.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

namespace fs = std::filesystem;

TEST(DaemonCommandLine, VersionPrintsOneLineAndExitsZero) {
  for (const std::string input : {"", "\x00\x00\x00\x05hello\n"}) {
    auto r = run_process(kBinary, {"--version"}, input);
    // No key frame is supplied, so status 0 shows that the version is served without a key.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "orlin-mail-engined 0.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DaemonCommandLine, AnythingElsePrintsUsageAndExitsTwo) {
  // The rows cover no arguments, a missing value, an extra argument after each of the two forms, a
  // value joined with an equals sign, and an option in the wrong case.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--db"}, {"--db", "a", "b"}, {"--version", "x"}, {"--db=x"}, {"--DB", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // A valid key frame waits on standard input: a usage error never reads it.
    auto r = run_process(kBinary, args, key_frame(kKey));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(DaemonCommandLine, AnEmptyDatabasePathIsAcceptedAndLeftToTheStore) {
  // Not a usage error: the key is read and the store decides about the path.
  auto r = run_process(kBinary, {"--db", ""}, key_frame(kKey));
  // Status 1 tells a failed store open apart from a usage error (2) and an unusable key (77).
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start is fixed, because the text after the colon is the store's own reason.
  EXPECT_TRUE(r.err.starts_with("orlin-mail-engined: failed to open store at \"\": ")) << r.err;
}

TEST(DaemonKeyFrame, UnusableKeyFramesExit77BeforeTheStoreIsTouched) {
  // mkdtemp replaces the six X characters in place, so this must be a writable array, and the path
  // is taken from it after the call.
  char tmpl[] = "/tmp/orlin-e2e-key-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string db = (dir / "mail.db").string();
  // Writes a frame length as four bytes, highest first: 257 becomes 0, 0, 1, 1. The braces build
  // the string from a list of characters, so zero bytes are kept.
  auto be32 = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  // Input that ends too early is reported as missing. Bytes that did arrive but break a rule are
  // reported as malformed.
  const std::string missing = "orlin-mail-engined: store key frame missing: ";
  const std::string malformed = "orlin-mail-engined: store key frame malformed: ";
  const std::string refusing = "; refusing to open the mail store\n";
  // Replacing the last byte leaves the length and the payload correct, so the terminator is the
  // one thing wrong.
  std::string bad_newline = key_frame(kKey);
  bad_newline.back() = '\r';
  struct Case {
    const char* name;
    std::string input;
    std::string err;
  };
  // Each row is built to break one rule. Length 257 is followed by 258 bytes, so it is refused for
  // its size and not for lack of input. Length 80 is within the range, but 13 payload bytes
  // follow, so the input ends inside the payload. The 63 letters plus "g" have the right length
  // and one bad digit. The two zero bytes need an explicit count, or the string would end at the
  // first.
  const Case cases[] = {
      {"standard input closed at once", "",
       missing + "stdin closed before the store key frame" + refusing},
      {"closed inside the length", std::string("\0\0", 2),
       missing + "stdin closed before the store key frame" + refusing},
      {"length 0", be32(0) + "\n", malformed + "bootstrap frame length out of range" + refusing},
      {"length 257", be32(257) + std::string(258, ' '),
       malformed + "bootstrap frame length out of range" + refusing},
      {"closed inside the payload", be32(80) + "{\"store_key\":",
       missing + "stdin closed inside the store key frame" + refusing},
      {"wrong terminator", bad_newline,
       malformed + "bootstrap frame missing its newline" + refusing},
      {"not hex", key_frame(std::string(63, 'a') + "g"),
       malformed + "store key must be 64 hex digits" + refusing},
      {"too short", key_frame(std::string(62, 'a')),
       malformed + "store key must be 64 hex digits" + refusing},
      {"all zeros", key_frame(std::string(64, '0')),
       malformed + "store key is all zeros" + refusing},
      {"not the key object", frame("[1,2]"),
       malformed + "expected {\"store_key\":\"<64 hex>\"}" + refusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(kBinary, {"--db", db}, c.input);
    EXPECT_EQ(r.exit_status, 77);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // All rows share one folder, so a file left by one row would fail this check in the later rows
    // too.
    EXPECT_TRUE(fs::is_empty(dir)) << "no file is created without a key";
  }
  fs::remove_all(dir);
}

TEST(DaemonStoreOpen, WrongKeyAndNewerSchemaExitWithTheirStatusAndLine) {
  char tmpl[] = "/tmp/orlin-e2e-open-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string db = (dir / "mail.db").string();
  auto key = store::StoreKey::from_hex(kKey);
  ASSERT_TRUE(key.has_value());
  // The result is a temporary that ends with the statement, so the test holds no open store when
  // the daemon starts.
  ASSERT_TRUE(store::SqliteMailStore::open_with_key(db, &*key).has_value());
  const std::string quoted = core::json::quote_debug(db);

  // The frame is well formed, so the refusal comes from opening the database. The status is the
  // same 77 as for a bad frame, and the message tells them apart.
  auto wrong = run_process(kBinary, {"--db", db}, key_frame(kOtherKey));
  EXPECT_EQ(wrong.exit_status, 77);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "orlin-mail-engined: failed to open store at " + quoted + ": " +
                           store::StoreError::key_unavailable(store::KeyClass::Rejected).display() +
                           "\n");

  {
    // Opening with the first key again also shows that the rejected attempt left the database
    // usable.
    auto s = store::SqliteMailStore::open_with_key(db, &*key);
    ASSERT_TRUE(s.has_value());
    // 14 is one above the 13 named in the expected error, the smallest step that makes the schema
    // too new.
    ASSERT_TRUE((*s)->connection().exec("UPDATE schema_meta SET version = 14").has_value());
  }
  // The key is right this time, so status 78 can only come from the schema version.
  auto newer = run_process(kBinary, {"--db", db}, key_frame(kKey));
  EXPECT_EQ(newer.exit_status, 78);
  EXPECT_EQ(newer.out, "");
  EXPECT_EQ(newer.err, "orlin-mail-engined: failed to open store at " + quoted + ": " +
                           store::StoreError::schema_too_new(14, 13).display() + "\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orlin::e2e
