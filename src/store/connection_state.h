#pragma once
// State kept with one SQLite connection (its client data): it lives exactly as long as the
// connection, needs no owner of its own, and SQLite deletes it when the connection closes.
// Same threading rule as the connection: one thread at a time.

#include <cstdint>

#include "store/db.h"

namespace orlin::store {

// The connection's `T` registered under `name`, made on first use.
template <class T>
SqlResult<T*> connection_state(Connection& conn, const char* name) {
  sqlite3* db = conn.raw();
  if (auto* state = static_cast<T*>(sqlite3_get_clientdata(db, name))) return state;
  auto* state = new T;
  // SQLite owns the state from here on, also when registering fails (it deletes it then).
  if (int rc = sqlite3_set_clientdata(db, name, state, [](void* p) { delete static_cast<T*>(p); });
      rc != SQLITE_OK) {
    return fail(SqliteError{rc, sqlite3_errstr(rc)});
  }
  return state;
}

// Where the store stood when a cache was read: a change by another connection moves
// `data_version`, one by this connection its change count.
struct StoreStamp {
  std::int64_t data_version = -1;
  std::int64_t own_changes = -1;
  bool operator==(const StoreStamp&) const = default;
};

inline SqlResult<StoreStamp> store_stamp(Connection& conn) {
  const std::int64_t version = TRY(conn.query_int64("PRAGMA data_version"));
  return StoreStamp{version, sqlite3_total_changes64(conn.raw())};
}

}  // namespace orlin::store
