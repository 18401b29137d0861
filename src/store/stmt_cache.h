#pragma once
// Prepared statements kept per connection for the statements of the hot write path (every
// thread and message write runs them), so that a batch does not prepare the same text
// thousands of times.
//
// The cache hangs off the SQLite handle itself (connection client data): it lives exactly
// as long as the connection, needs no owner of its own, and is finalized by SQLite when the
// connection closes. Statements are keyed by their exact SQL text.
//
// A `CachedStatement` borrows one cached statement and resets it (clearing its bindings)
// when it goes out of scope. Only leaf operations that step a statement to its end before
// calling anything else may use the cache: a cached statement must never be borrowed
// twice at once, and a caller that nests must prepare its own.
//
// Same threading rule as the connection: one thread at a time.

#include <string_view>

#include "store/db.h"

namespace orlin::store {

class CachedStatement {
 public:
  explicit CachedStatement(Statement* st) : st_(st) {}
  CachedStatement(CachedStatement&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (st_) (void)st_->reset();
  }

  Statement& operator*() const { return *st_; }
  Statement* operator->() const { return st_; }

 private:
  Statement* st_;
};

// The connection's cached statement for `sql`, prepared on first use.
SqlResult<CachedStatement> cached_statement(Connection& conn, std::string_view sql);

}  // namespace orlin::store
