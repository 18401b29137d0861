#pragma once
// Statement helpers shared by the store's record modules (queue, journal, calendar,
// contacts, search, evidence): binding a list of values by position, running a write and
// learning how many rows it changed, and turning the wrapper's `SqliteError` into the
// store's `StoreError` through the general conversion (Corrupt for a damaged file or one
// that is not a database, Sqlite otherwise).
//
// Header-only; everything runs on the caller's connection and thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/provider/model.h"
#include "core/result.h"
#include "store/db.h"
#include "store/stmt_cache.h"
#include "store/store.h"

namespace orlin::store {

// A wrapper result as a store result.
template <class T>
StoreResult<T> sq(SqlResult<T>&& r) {
  if (!r) return fail(store_error_from(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

namespace sql_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_text_id : std::false_type {};
template <class Tag>
struct is_text_id<core::TextId<Tag>> : std::true_type {};
}  // namespace sql_detail

// Binds one value: integers and booleans (as 0/1) as INTEGER, texts and identifiers as
// TEXT, an empty optional, std::nullopt or nullptr as NULL. The one binding rule of the
// store: store/sql.h binds through it too.
template <class V>
SqlResult<void> bind_value(Statement& st, int index, const V& v) {
  if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return st.bind_null(index);
  } else if constexpr (std::is_same_v<V, bool>) {
    return st.bind(index, std::int64_t{v ? 1 : 0});
  } else if constexpr (std::is_integral_v<V>) {
    return st.bind(index, static_cast<std::int64_t>(v));
  } else if constexpr (sql_detail::is_optional<V>::value) {
    if (!v) return st.bind_null(index);
    return bind_value(st, index, *v);
  } else if constexpr (sql_detail::is_text_id<V>::value) {
    return st.bind(index, std::string_view(v.text));
  } else {
    return st.bind(index, std::string_view(v));
  }
}

// Binds the arguments to ?1, ?2, ... in order; stops at the first failure.
template <class... A>
SqlResult<void> bind_all(Statement& st, const A&... args) {
  SqlResult<void> r;
  int index = 0;
  ((r = r ? bind_value(st, ++index, args) : r), ...);
  return r;
}

// Prepares `sql` and binds the arguments.
template <class... A>
StoreResult<Statement> prepare_bound(Connection& conn, std::string_view sql, const A&... args) {
  Statement st = TRY(sq(conn.prepare(sql)));
  TRY(sq(bind_all(st, args...)));
  return st;
}

// Runs a statement that returns no rows; the number of rows it changed.
template <class... A>
StoreResult<std::int64_t> execute(Connection& conn, std::string_view sql, const A&... args) {
  Statement st = TRY(prepare_bound(conn, sql, args...));
  while (TRY(sq(st.step()))) {
  }
  return conn.changes();
}

// The connection's cached statement for `sql` with the arguments bound; for leaf
// statements of hot paths only, under the borrowing rule of store/stmt_cache.h.
template <class... A>
StoreResult<CachedStatement> cached_bound(Connection& conn, std::string_view sql,
                                          const A&... args) {
  CachedStatement st = TRY(sq(cached_statement(conn, sql)));
  TRY(sq(bind_all(*st, args...)));
  return st;
}

// `execute` through the connection's statement cache.
template <class... A>
StoreResult<std::int64_t> execute_cached(Connection& conn, std::string_view sql, const A&... args) {
  CachedStatement st = TRY(cached_bound(conn, sql, args...));
  while (TRY(sq(st->step()))) {
  }
  return conn.changes();
}

// Runs a batch (no parameters).
inline StoreResult<void> exec_batch(Connection& conn, std::string_view sql) {
  return sq(conn.exec(sql));
}

}  // namespace orlin::store
