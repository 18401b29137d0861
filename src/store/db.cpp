/*
 * Wraps SQLite calls so that destructors release handles and failures come back as values.
 * Connection::open yields a connection, prepare compiles a Statement on it, and the caller binds,
 * steps and then reads columns of the current row. A failing call is turned into a SqliteError at
 * once, because code and message live on the connection and a later call replaces them. Two
 * conversions sort these errors into StoreErrors by primary code.
 */
#include "store/db.h"

#include <fmt/format.h>

#include <mutex>

#include "store/store_key.h"

namespace orlin::store {

StoreError store_error_from(const SqliteError& e) {
  // The low byte decides, so extended forms are caught as well: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xFF is 11, SQLITE_CORRUPT.
  if (e.is_sqlite_failure() && (e.primary() == SQLITE_CORRUPT || e.primary() == SQLITE_NOTADB)) {
    return StoreError::corrupt(e.message);
  }
  return StoreError::sqlite(e.message);
}

StoreError open_error_from_sqlite(const SqliteError& e) {
  if (!e.is_sqlite_failure()) return StoreError::open(e.message);
  switch (e.primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreError::unavailable("busy", e.message);
    case SQLITE_IOERR:
      return StoreError::unavailable("ioerr", e.message);
    case SQLITE_FULL:
      return StoreError::unavailable("full", e.message);
    case SQLITE_CANTOPEN:
      return StoreError::unavailable("cantopen", e.message);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreError::corrupt(e.message);
    default:
      return StoreError::open(e.message);
  }
}

SqliteError wrapper_error(std::string message) { return SqliteError{0, std::move(message)}; }

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  // On self-assignment the handle would be finalized and then stored again, leaving stmt_ pointing
  // at a freed statement.
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqliteError Statement::error(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // Step errors leave the extended code on the connection; bind errors only return it.
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  // Tells whether the connection's code belongs to this failure. With rc 19 and 2067 on the
  // connection, 2067 & 0xFF is 19, so the detailed code and message stay. With rc 25 and 0 there,
  // rc and its generic text are used.
  if ((code & 0xFF) != (rc & 0xFF)) {
    code = rc;
    msg = sqlite3_errstr(rc);
  }
  return SqliteError{code, msg ? msg : "unknown error"};
}

SqlResult<void> Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, const std::optional<std::string>& v) {
  if (!v) return bind_null(index);
  return bind(index, std::string_view(*v));
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  int rc = sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error(rc));
}

SqlResult<void> Statement::reset() {
  // sqlite3_reset alone keeps the old values; after clearing, a parameter that is not bound again
  // reads as NULL instead of the previous run's value.
  sqlite3_clear_bindings(stmt_);
  // Returns the last step's error once more if that step failed, so reset() can report a failure
  // the caller has already seen.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

namespace {

std::string_view type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Reading text in a column "a" with get_int64(0) gives "Invalid column type Text at index: 0,
// name: a (expected Integer)", with code 0.
SqliteError column_type_error(sqlite3_stmt* st, int col, std::string_view wanted) {
  const char* name = sqlite3_column_name(st, col);
  return wrapper_error(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                   type_name(sqlite3_column_type(st, col)), col, name ? name : "",
                                   wanted));
}

}  // namespace

SqlResult<std::int64_t> Statement::get_int64(int col) const {
  // Checked first because sqlite3_column_int64 would quietly convert: the text 'abc' would read as
  // 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return fail(column_type_error(stmt_, col, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<std::string> Statement::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return fail(column_type_error(stmt_, col, "Text"));
  }
  return *column_text(col);
}

SqlResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return fail(column_type_error(stmt_, col, "Text"));
  return column_text(col);
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = sqlite3_column_text(stmt_, col);
  // Asked after sqlite3_column_text, which may convert the value; the size is then that of the
  // converted text, embedded NULs included.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// The span points into SQLite's memory and holds only until the next step, reset or finalize. NULL
// and a zero-length blob both give an empty span; column_is_null tells them apart.
std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return {p, static_cast<std::size_t>(n)};
}

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// ---- Connection ----

namespace {

// SQLCipher writes its own diagnostics (a failed page MAC, for one) to standard error,
// which carries only the daemon's single-line diagnostics; every such failure also comes
// back as the statement's error. The setting is process-wide and no part of the file
// format: the cipher parameters stay SQLCipher 4's defaults.
void silence_cipher_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3* db = nullptr;
    // A throwaway in-memory connection can carry a process-wide setting. call_once makes other
    // threads that are opening a database wait until it is done.
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) ==
        SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
  });
}

}  // namespace

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  silence_cipher_log();
  sqlite3* db = nullptr;
  // SQLite does not read the file's header yet, so a file that is no database is reported by a
  // later statement.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. The error must be read from it before it is
    // closed, and closing it is needed to free it.
    SqliteError e{db ? sqlite3_extended_errcode(db) : rc,
                  db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteError Connection::last_error(int rc) const {
  if (!db_) return SqliteError{rc, sqlite3_errstr(rc)};
  return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

SqlResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement; outside a transaction the earlier ones keep their effect.
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    SqliteError e{sqlite3_extended_errcode(db_), errmsg ? errmsg : sqlite3_errmsg(db_)};
    sqlite3_free(errmsg);
    return fail(std::move(e));
  }
  return {};
}

// Works as exec() does but without the std::string copy, whose freed memory could still hold the
// key text.
SqlResult<void> Connection::exec_secret(const SecretString& sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    SqliteError e{sqlite3_extended_errcode(db_), errmsg ? errmsg : sqlite3_errmsg(db_)};
    sqlite3_free(errmsg);
    return fail(std::move(e));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so no terminating NUL is needed. Only the first statement is compiled;
  // the null last argument drops any text after it.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(last_error(rc));
  }
  // Blank or comment-only SQL compiles without error to a null handle, which could not be stepped.
  if (st == nullptr) return fail(wrapper_error("statement is empty"));
  return Statement(st, db_);
}

SqlResult<void> Connection::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

SqlResult<std::int64_t> Connection::query_int64(std::string_view sql) {
  Statement st = TRY(prepare(sql));
  if (!TRY(st.step())) return fail(wrapper_error(std::string(kNoRowsText)));
  // Only the first row is read. SUM over an empty table yields one row holding NULL, which fails
  // here as a type error.
  return st.get_int64(0);
}

SqlResult<std::int64_t> Connection::query_int64(std::string_view sql, std::string_view param) {
  Statement st = TRY(prepare(sql));
  TRY(st.bind(1, param));
  if (!TRY(st.step())) return fail(wrapper_error(std::string(kNoRowsText)));
  return st.get_int64(0);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::optional<std::string> Connection::filename() const {
  const char* f = sqlite3_db_filename(db_, "main");
  if (!f || *f == '\0') return std::nullopt;
  return std::string(f);
}

void rollback_if_open(Connection& c) {
  // ROLLBACK outside a transaction is an error, and SQLite may already have rolled back by itself,
  // for example on a full disk.
  if (c.in_transaction()) (void)c.exec("ROLLBACK");
}

}  // namespace orlin::store
