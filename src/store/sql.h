#pragma once
// Small helpers for the mail-data statements: binding a list of values to ?1, ?2, ... in
// order, running a statement to its end, stepping with the store's error conversion, and
// the few conversions between model values and column values every table shares.
//
// Every SQLite failure comes back through `store_error_from` (corrupt → Corrupt, the rest
// → Sqlite). Same threading rule as the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/sql_helpers.h"
#include "store/stmt_cache.h"
#include "store/store.h"

namespace orlin::store::sql {

inline StoreError err(const SqliteError& e) { return store_error_from(e); }

// Binds the values to ?1, ?2, ... in order (store/sql_helpers.h's binding rule); the
// first failure is returned.
template <class... A>
StoreResult<void> bind_all(Statement& st, const A&... a) {
  auto ok = store::bind_all(st, a...);
  if (!ok) return fail(err(ok.error()));
  return {};
}

inline StoreResult<bool> step(Statement& st) {
  auto r = st.step();
  if (!r) return fail(err(r.error()));
  return *r;
}

inline StoreResult<void> step_to_end(Statement& st) {
  while (true) {
    auto r = st.step();
    if (!r) return fail(err(r.error()));
    if (!*r) return {};
  }
}

inline StoreResult<Statement> prepare(Connection& c, std::string_view text) {
  auto st = c.prepare(text);
  if (!st) return fail(err(st.error()));
  return std::move(*st);
}

inline StoreResult<CachedStatement> cached(Connection& c, std::string_view text) {
  auto st = cached_statement(c, text);
  if (!st) return fail(err(st.error()));
  return std::move(*st);
}

// Prepares (afresh), binds and runs one statement to its end.
template <class... A>
StoreResult<void> run(Connection& c, std::string_view text, const A&... a) {
  Statement st = TRY(prepare(c, text));
  TRY(sql::bind_all(st, a...));
  return step_to_end(st);
}

// The same through the connection's statement cache.
template <class... A>
StoreResult<void> run_cached(Connection& c, std::string_view text, const A&... a) {
  CachedStatement st = TRY(cached(c, text));
  TRY(sql::bind_all(*st, a...));
  return step_to_end(*st);
}

inline StoreResult<void> exec(Connection& c, std::string_view text) {
  if (auto r = c.exec(text); !r) return fail(err(r.error()));
  return {};
}

// Typed column reads with the store's conversion.
inline StoreResult<std::int64_t> int64_col(const Statement& st, int col) {
  auto v = st.get_int64(col);
  if (!v) return fail(err(v.error()));
  return *v;
}
inline StoreResult<std::string> text_col(const Statement& st, int col) {
  auto v = st.get_text(col);
  if (!v) return fail(err(v.error()));
  return std::move(*v);
}
inline StoreResult<std::optional<std::string>> opt_text_col(const Statement& st, int col) {
  auto v = st.get_opt_text(col);
  if (!v) return fail(err(v.error()));
  return std::move(*v);
}

// "BEGIN IMMEDIATE" … "COMMIT" around `body`, rolling back on any failure (db.h says why
// the write lock is taken first).
template <class F>
auto in_transaction(Connection& c, F&& body) -> decltype(body()) {
  return in_write_transaction(
      c, [](const SqliteError& e) { return err(e); }, std::forward<F>(body));
}

// ---- model values in columns ----

// Milliseconds since the Unix epoch, sub-millisecond part dropped (towards minus infinity
// for instants before the epoch).
std::int64_t to_ms(core::Instant t);
// None when the instant lies outside what `core::Instant` can hold (about 1677 to 2262).
std::optional<core::Instant> from_ms(std::int64_t ms);
// "high", "normal", "low".
std::string_view importance_text(core::MessageImportance i);
std::optional<core::MessageImportance> importance_from_text(std::string_view s);

// The JSON text of an optional address; none stays none (SQL NULL, never "null").
std::optional<std::string> opt_address_json(const std::optional<core::EmailAddress>& a);

// The current time as Unix milliseconds, and as the store's RFC 3339 text (UTC, "+00:00").
std::int64_t now_ms();
std::string now_rfc3339();

}  // namespace orlin::store::sql
