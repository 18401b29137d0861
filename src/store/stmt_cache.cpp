#include "store/stmt_cache.h"

#include <string>
#include <unordered_map>

namespace orlin::store {

namespace {

constexpr const char* kClientDataName = "orlin.statement_cache";

struct Cache {
  std::unordered_map<std::string, Statement> statements;
};

// Runs while the connection closes: finalizing here lets the close complete at once
// instead of leaving a zombie handle behind.
void destroy_cache(void* p) { delete static_cast<Cache*>(p); }

}  // namespace

SqlResult<CachedStatement> cached_statement(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.raw();
  auto* cache = static_cast<Cache*>(sqlite3_get_clientdata(db, kClientDataName));
  if (!cache) {
    // SQLite owns the cache from here on, also when registering it fails (it runs the
    // destructor then).
    cache = new Cache;
    if (int rc = sqlite3_set_clientdata(db, kClientDataName, cache, destroy_cache);
        rc != SQLITE_OK) {
      return fail(SqliteError{rc, sqlite3_errstr(rc)});
    }
  }
  std::string key(sql);
  auto it = cache->statements.find(key);
  if (it == cache->statements.end()) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return fail(conn.last_error(rc));
    }
    if (!st) return fail(wrapper_error("statement is empty"));
    it = cache->statements.emplace(std::move(key), Statement(st, db)).first;
  }
  return CachedStatement(&it->second);
}

}  // namespace orlin::store
