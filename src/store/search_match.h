#pragma once
// The matching core of local search: the text of a search becomes terms, the terms run as
// one full-text query over `thread_search` and as a filename query over the stored
// attachment metadata, and both merge into at most one hit per thread, newest first.
//
// Terms are never spliced into the full-text expression as syntax: each is quoted as one
// phrase (double quotes removed from it first), so operators, column filters and prefix
// stars typed by the user are only words. Filenames match when every term occurs in them
// ignoring case (full Unicode lower case).
//
// Runs on the caller's connection under the store lock; only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/evidence.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// Splits at every character that is not a letter or digit (any script) or one of "+-.@_",
// strips leading and trailing "-", "." and "_" from each piece and drops the empty ones.
// Case and repeats are kept. Pure.
std::vector<std::string> search_terms(std::string_view text);

// The full-text expression of the terms: each one quoted, joined by a space (a conjunction
// of phrases).
std::string fts_expression(const std::vector<std::string>& terms);

// The folder keys of a stored label list ("inbox", ..., or a custom folder's own name);
// empty for text that is not such a list. Never fails.
std::vector<std::string> labels_of(std::string_view labels_json);

// Every distinct `account_id` of `thread`, ascending (byte-wise), one index seek per
// account.
StoreResult<std::vector<std::string>> thread_accounts(Connection& conn);

struct SearchRun {
  std::vector<core::LocalSearchHit> hits;
  bool more = false;  // more threads matched than the limit allowed
};

// Needs at least one term (the filename query uses the first). No account: every account.
// Hits are ordered by last message time, newest first, then by thread id; `more` reports
// whether the list was cut to `limit`. The text matches kept are the newest `limit` + 1 in
// that same order (threads that share the last message time at the cut go by thread id).
// The filename budget of (`limit` + 1) * 8 rows that pass the LIKE pre-filter on the first
// term is spent on messages in rowid order, then on each message's attachments in order.
StoreResult<SearchRun> run_search(Connection& conn, const std::optional<std::string>& account_id,
                                  const std::vector<std::string>& terms, std::uint32_t limit);

}  // namespace orlin::store
