// The host application opens the daemon's database with its own add-on
// (better-sqlite3-multiple-ciphers) and the same raw key; this drives that add-on through
// Node against a store our code created, while our store stays open.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/mail_rebuild.h"
#include "store/sqlite_store.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::query_text;

const fs::path kAddonDir = fs::path(ORLIN_SOURCE_DIR) / "third_party" / "host-addon";
const fs::path kScript =
    fs::path(ORLIN_SOURCE_DIR) / "src" / "store" / "testdata" / "host_interop.js";

bool addon_built() {
  return fs::exists(kAddonDir / "node_modules" / "better-sqlite3-multiple-ciphers" / "build" /
                    "Release" / "better_sqlite3.node");
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Runs the command and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HostInterop, TheHostsAddOnReadsOurStoreAndWritesAnEmbeddingWeReadBack) {
  const char* ci = std::getenv("CI");
  if (!addon_built()) {
    if (ci == nullptr || *ci == '\0') {
      GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
    }
    FAIL() << "CI is set but the host add-on is missing under " << kAddonDir;
  }
  testing::TempDir dir;
  auto key = testing::test_key('7');
  auto db = dir.file("mail.db");
  auto store = SqliteMailStore::open_with_key(db, &key);
  ASSERT_TRUE(store) << store.error().display();
  auto& c = (*store)->connection();
  testing::seed_v13_rows(c);
  {
    // The full-text row the mail writer keeps for the thread.
    auto rowid = testing::query_int(c, "SELECT rowid FROM thread WHERE thread_id = 'imap-t1'");
    auto body = stored_thread_body_tx(c, "imap-t1");
    ASSERT_TRUE(body);
    ASSERT_TRUE(
        fts_replace_at_rowid(c, rowid, FtsDoc{"Quarterly report", *body, "Ann ann@example.org"}));
  }

  ::setenv("ORLIN_TEST_STORE_KEY", testing::key_hex('7').c_str(), 1);
  auto [status, out] =
      run("node " + shell_quote(kScript.string()) + " " + shell_quote(kAddonDir.string()) + " " +
          shell_quote(db.string()) + " 2>&1");
  ::unsetenv("ORLIN_TEST_STORE_KEY");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"schema_version\":13,\"journal_mode\":\"wal\",\"threads\":[{\"thread_id\":"
            "\"imap-t1\",\"subject\":\"Quarterly report\"}],\"search\":[\"imap-t1\"]}");

  // Our open connection sees the host's committed row.
  EXPECT_EQ(query_text(c,
                       "SELECT model_version || '|' || hex(vector) || '|' || indexed_at_ms "
                       "FROM message_embedding WHERE message_id = 'm1'"),
            "host-model-1|0000803E0000C0BF|1234");
  // And the row goes with its message, as the cascade promises.
  exec(c, "DELETE FROM message WHERE message_id = 'm1'");
  EXPECT_EQ(testing::query_int(c, "SELECT count(*) FROM message_embedding"), 0);
}

}  // namespace
}  // namespace orlin::store
