#pragma once
// Local full-text search with a statement of what the answer can prove.
//
// Besides the hits, every answer carries its scope: which accounts and folders were
// searched and how many threads each holds, how many stored threads have no full-text
// row, whether archived mail was covered, which fields are searched, and fixed English
// notes on what was not searched. A control query (a term the caller knows is present)
// tests the index before an empty result is trusted; when it finds nothing the answer is
// "unavailable" and the query itself is not run.
//
// Runs on the caller's connection under the store lock; only reads, opens no transaction,
// keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/evidence.h"
#include "core/provider/cursor.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

inline constexpr std::uint32_t kDefaultSearchLimit = 50;
inline constexpr std::uint32_t kMaxSearchLimit = 200;
inline constexpr std::string_view kLocalSearchSource = "local_fts";

struct LocalSearchRequest {
  std::string query;                         // as the host sent it
  std::optional<std::string> account_id;     // blank or absent: every account
  std::optional<std::string> control_query;  // blank or absent: none
  std::optional<std::uint32_t> limit;        // absent or 0: 50; capped at 200
  bool operator==(const LocalSearchRequest&) const = default;
};

struct LocalSearchOutcome {
  std::vector<core::LocalSearchHit> hits;
  core::SearchScope scope;
  std::optional<core::ControlCheck> control;
  std::optional<std::string> error;  // the index cannot answer; no hits then
  bool operator==(const LocalSearchOutcome&) const = default;
};

// One stored sync cursor.
struct StoredCursor {
  std::string mailbox;
  core::SyncCursor cursor;
  std::int64_t updated_at_ms = 0;
};

// The sync cursors of one account (every account for none), in the order SQLite yields
// them; rows whose JSON is not a cursor (the store's internal keys) are skipped.
StoreResult<std::vector<StoredCursor>> cursors(Connection& conn,
                                               const std::optional<std::string>& account_id);

// NotFound "the query '<query>' has no searchable terms" (and the same for the control
// query) when the text yields no terms; any SQLite failure as the usual conversion.
StoreResult<LocalSearchOutcome> search_local(Connection& conn, const LocalSearchRequest& request);

struct LocalSearchAnswer {
  core::SearchMeta meta;
  std::vector<core::LocalSearchHit> hits;
  bool operator==(const LocalSearchAnswer&) const = default;
};

// The host's answer for a search that ran (or failed) at `answered_at_ms`: "ok" with the
// hits, or "unavailable" with the outcome's error, or with "the local search index could
// not answer: " + the store error. `meta.hits` always equals the number of hits sent.
LocalSearchAnswer local_search_answer(const LocalSearchRequest& request,
                                      std::int64_t answered_at_ms,
                                      StoreResult<LocalSearchOutcome> outcome);
// Runs the search on `conn` and builds the answer. Never fails.
LocalSearchAnswer answer_local_search(Connection& conn, const LocalSearchRequest& request,
                                      std::int64_t answered_at_ms);

}  // namespace orlin::store
