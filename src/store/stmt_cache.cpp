#include "store/stmt_cache.h"

#include <string>
#include <unordered_map>

#include "store/connection_state.h"

namespace orlin::store {

namespace {

constexpr const char* kClientDataName = "orlin.statement_cache";

// Deleted while the connection closes: finalizing the statements then lets the close
// complete at once instead of leaving a zombie handle behind.
struct Cache {
  std::unordered_map<std::string, Statement> statements;
};

}  // namespace

SqlResult<CachedStatement> cached_statement(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.raw();
  Cache* cache = TRY(connection_state<Cache>(conn, kClientDataName));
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
