// The SQLCipher build carries what the store relies on: raw-key encryption, WAL,
// FTS5 with contentless_delete, and the JSON functions.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Db {
  sqlite3* h = nullptr;
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK); }
  ~Db() { sqlite3_close(h); }
  int exec(const std::string& sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    // A failed prepare leaves st null, so this return has nothing to finalize.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare failed";
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      // The text belongs to the statement, so it is copied into out before sqlite3_finalize.
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    } else {
      // A statement that finishes without a row lands here too, not only one that fails.
      out = std::string("step failed: ") + sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    return out;
  }
};

// The x'...' form passes the key itself, 64 hex digits for 32 bytes, so no passphrase derivation
// runs.
const std::string kKey = "PRAGMA key = \"x'" + std::string(64, 'a') + "'\";";
const std::string kWrongKey = "PRAGMA key = \"x'" + std::string(64, 'b') + "'\";";

TEST(SqlCipher, KeyedWalDatabaseWithFts5AndJson) {
  auto dir = std::filesystem::temp_directory_path() /
             ("orlin-sqlcipher-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  {
    Db db(path);
    ASSERT_EQ(db.exec(kKey), SQLITE_OK);
    EXPECT_EQ(db.one("PRAGMA journal_mode=WAL"), "wal");
    // A contentless FTS5 table normally refuses DELETE; contentless_delete=1 permits the one
    // below.
    ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE f USING fts5(body, content='', contentless_delete=1)"),
              SQLITE_OK);
    ASSERT_EQ(db.exec("INSERT INTO f(rowid, body) VALUES (1, 'quarterly report'), (2, 'lunch')"),
              SQLITE_OK);
    ASSERT_EQ(db.exec("DELETE FROM f WHERE rowid = 2"), SQLITE_OK);
    EXPECT_EQ(db.one("SELECT count(*) FROM f WHERE f MATCH 'report'"), "1");
    EXPECT_EQ(db.one("SELECT count(*) FROM f WHERE f MATCH 'lunch'"), "0");
    // JSON array indexes start at 0, so $.a[1] picks the 2 out of [1,2].
    EXPECT_EQ(db.one("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"), "2");
    EXPECT_EQ(db.one("SELECT sqlite_version()"), "3.51.3");
  }
  {
    Db db(path);
    ASSERT_EQ(db.exec(kWrongKey), SQLITE_OK);  // a wrong key is noticed only on first read
    EXPECT_EQ(db.exec("SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
  }
  {
    Db db(path);
    ASSERT_EQ(db.exec(kKey), SQLITE_OK);
    EXPECT_EQ(db.one("SELECT count(*) FROM f WHERE f MATCH 'quarterly'"), "1");
  }
  // Without the key the file must not read as a database at all.
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char header[16] = {};
  ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
  std::fclose(f);
  // A plain SQLite file starts with these 15 characters and a NUL; the comparison leaves the NUL
  // out.
  EXPECT_NE(std::string(header, 15), "SQLite format 3");
  std::filesystem::remove_all(dir);
}

// Every page written carries an IV of its own, also when many pages are written by several
// threads and several transactions at once (the random bytes come from a per-thread pool).
TEST(SqlCipher, EveryPageWrittenHasAnIvOfItsOwn) {
  auto dir =
      std::filesystem::temp_directory_path() / ("orlin-sqlcipher-iv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  {
    Db db(path);
    ASSERT_EQ(db.exec(kKey), SQLITE_OK);
    EXPECT_EQ(db.one("PRAGMA journal_mode=WAL"), "wal");
    ASSERT_EQ(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"), SQLITE_OK);
    // Rows of about 1 KB, a few transactions of them from each of four threads.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      // w is captured by value because the loop goes on changing it; path can be a reference since
      // the threads are joined before it goes away.
      writers.emplace_back([&path, w] {
        Db own(path);
        ASSERT_EQ(own.exec(kKey), SQLITE_OK);
        ASSERT_EQ(own.exec("PRAGMA busy_timeout = 10000"), SQLITE_OK);
        for (int tx = 0; tx < 5; ++tx) {
          // Takes the write lock up front, so a thread waits for the others here, under
          // busy_timeout, rather than midway through its inserts.
          ASSERT_EQ(own.exec("BEGIN IMMEDIATE"), SQLITE_OK);
          for (int i = 0; i < 40; ++i) {
            // hex(zeroblob(500)) yields 1000 characters, so at most three rows fit in a 4096-byte
            // page and 800 rows need at least 267 pages, well above the 150 required below.
            ASSERT_EQ(own.exec("INSERT INTO t(body) VALUES (printf('%d %d %d %s', " +
                               std::to_string(w) + ", " + std::to_string(tx) + ", " +
                               std::to_string(i) + ", hex(zeroblob(500))))"),
                      SQLITE_OK);
          }
          ASSERT_EQ(own.exec("COMMIT"), SQLITE_OK);
        }
      });
    }
    for (auto& t : writers) t.join();
    // 4 threads × 5 transactions × 40 rows = 800; a thread stopped early by a failed assertion
    // would also show here.
    EXPECT_EQ(db.one("SELECT count(*) FROM t"), "800");
    // The first result column is the busy flag, and 0 means the checkpoint was not blocked. It
    // moves the pages from the WAL into the main file, which is what gets read next.
    EXPECT_EQ(db.one("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  }
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kReserve = 80;  // the IV (16 bytes), then the HMAC (64)
  ASSERT_EQ(file.size() % kPage, 0u);
  const std::size_t pages = file.size() / kPage;
  ASSERT_GT(pages, 150u);
  std::set<std::string> ivs;
  for (std::size_t p = 0; p < pages; ++p) {
    // For p = 0 the IV starts at byte 4016, for p = 1 at 8112.
    const std::string iv = file.substr(p * kPage + kPage - kReserve, 16);
    EXPECT_NE(iv, std::string(16, '\0')) << "page " << p + 1;
    ivs.insert(iv);
  }
  // The set drops duplicates, so equal counts mean no two pages share an IV.
  EXPECT_EQ(ivs.size(), pages);
  std::filesystem::remove_all(dir);
}

}  // namespace
