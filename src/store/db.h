#pragma once
// Thin owners of SQLite handles. `Connection` owns one `sqlite3*` and closes it when
// dropped; `Statement` owns one prepared statement and finalizes it when dropped. Failures
// come back as `SqliteError` values carrying SQLite's result code and message, or code 0
// for failures of this wrapper itself (a column of the wrong type, an unexpected NULL, no
// row). Two conversions turn them into `StoreError`s: the general one for ordinary
// statements, and the one used while a database is being opened and configured.
//
// A Connection is used by one thread at a time (connections are opened without SQLite's
// own mutex); a Statement must not outlive its Connection.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "store/store.h"

namespace orlin::store {

class SecretString;

struct SqliteError {
  int code = 0;         // extended result code; 0 for an error of the wrapper itself
  std::string message;  // the display text

  int primary() const { return code & 0xFF; }
  bool is_sqlite_failure() const { return code != 0; }
  bool operator==(const SqliteError&) const = default;
};

template <class T>
using SqlResult = Result<T, SqliteError>;

// SQLITE_CORRUPT and SQLITE_NOTADB become Corrupt, everything else Sqlite; the text is the
// SQLite error's display text.
StoreError store_error_from(const SqliteError& e);
// While opening: BUSY/LOCKED → Unavailable "busy", IOERR → "ioerr", FULL → "full",
// CANTOPEN → "cantopen", CORRUPT/NOTADB → Corrupt, anything else → Open.
StoreError open_error_from_sqlite(const SqliteError& e);

// Open flags of the store's connections: read-write, create, URI names, no mutex.
inline constexpr int kStoreOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kReadOnlyOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  SqlResult<void> bind(int index, std::int64_t v);
  SqlResult<void> bind(int index, std::string_view v);  // copied by SQLite
  SqlResult<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  SqlResult<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  SqlResult<void> bind(int index, const std::optional<std::string>& v);
  SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> v);
  SqlResult<void> bind_null(int index);

  // True when a row is available, false when the statement is done.
  SqlResult<bool> step();
  SqlResult<void> reset();

  // Typed column reads (columns count from 0). They fail like a typed row reader: an
  // INTEGER column must hold an integer, a TEXT column text, and only the optional forms
  // accept NULL.
  SqlResult<std::int64_t> get_int64(int col) const;
  SqlResult<std::string> get_text(int col) const;
  SqlResult<std::optional<std::string>> get_opt_text(int col) const;
  // Untyped reads: whatever SQLite converts the value to.
  std::int64_t column_int64(int col) const;
  std::optional<std::string> column_text(int col) const;  // none for NULL
  std::span<const std::uint8_t> column_blob(int col) const;
  bool column_is_null(int col) const;
  int column_count() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  SqliteError error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  static SqlResult<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  void close();

  // Runs a batch of statements separated by semicolons.
  SqlResult<void> exec(std::string_view sql);
  // The same for a key-bearing batch: no copy of the text is made on our side.
  SqlResult<void> exec_secret(const SecretString& sql);
  SqlResult<Statement> prepare(std::string_view sql);
  SqlResult<void> busy_timeout(int ms);

  // The single integer of a one-row, one-column query; "query returned no rows" otherwise.
  SqlResult<std::int64_t> query_int64(std::string_view sql);
  // The same with one text parameter bound to ?1.
  SqlResult<std::int64_t> query_int64(std::string_view sql, std::string_view param);

  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // The file behind the "main" database; none for a temporary or in-memory database.
  std::optional<std::string> filename() const;

  SqliteError last_error(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The wrapper's own failure texts.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";
SqliteError wrapper_error(std::string message);

// Runs "ROLLBACK" when the connection is still inside a transaction; its failure is
// ignored (the caller reports the error that made it roll back).
void rollback_if_open(Connection& c);

// Runs `body` inside "BEGIN IMMEDIATE" … "COMMIT". A failure of BEGIN or COMMIT is mapped
// with `map`; a failure of `body` is returned as is, after a rollback when the connection
// is still inside the transaction.
//
// The write lock is taken at BEGIN, where the busy handler waits for it. A deferred
// transaction that read first would meet another connection's checkpoint (or write) only
// at its first write, where SQLite cannot wait: a read snapshot that went stale (a
// TRUNCATE checkpoint restarts the log under it) fails at once with "database is locked".
//
// Inside a transaction the caller holds open (an import storing several batches in one),
// the body joins it: the caller's COMMIT makes it durable, and a failed body rolls the whole
// transaction back, which leaves the connection outside any transaction, as SQLite itself
// does on some I/O and memory errors. A savepoint per body would take back only its own
// writes, but the full-text index writes out what it gathered at every statement under a
// savepoint (a segment per row, then merged), which made a batch's writes twice as slow.
template <class F, class Map>
auto in_write_transaction(Connection& c, Map&& map, F&& body) -> decltype(body()) {
  if (c.in_transaction()) {
    auto r = body();
    if (!r) rollback_if_open(c);
    return r;
  }
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail(map(b.error()));
  auto r = body();
  if (!r) {
    rollback_if_open(c);
    return r;
  }
  if (auto cm = c.exec("COMMIT"); !cm) {
    rollback_if_open(c);
    return fail(map(cm.error()));
  }
  return r;
}

// The same for a transaction whose commit must survive a power loss, not only a crash of
// the process (the send journal's intent and state rows: a send recorded before its
// hand-off must never be forgotten and repeated). The connection runs with
// synchronous = NORMAL, under which a WAL commit is not synced; for this transaction it
// runs with FULL, so COMMIT returns only after the log is on stable storage. NORMAL is
// restored on every way out.
template <class F, class Map>
auto in_durable_transaction(Connection& c, Map&& map, F&& body) -> decltype(body()) {
  if (auto s = c.exec("PRAGMA synchronous = FULL"); !s) return fail(map(s.error()));
  auto r = in_write_transaction(c, map, body);
  auto back = c.exec("PRAGMA synchronous = NORMAL");
  if (r && !back) return fail(map(back.error()));
  return r;
}

}  // namespace orlin::store
