#include "store/local_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "core/text.h"
#include "store/connection_state.h"
#include "store/search_match.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

constexpr std::string_view kNoteSyncedOnly =
    "Only mail synced to this device is searched; older mail still on the server is not (use "
    "the provider search for it).";
constexpr std::string_view kNoteNoAttachmentContents =
    "Attachment CONTENTS are not indexed \u2014 attachment filenames are.";
constexpr std::string_view kNoteGmail =
    "Gmail syncs account-wide, so archived (All Mail) conversations are included.";
constexpr std::string_view kNoteNoArchive =
    "No Archive / All Mail folder is stored locally for this scope; archived mail was not "
    "searched.";

// A negative count counts as 0. The scope is a separate statement text for "every account"
// and "one account": with `?1 IS NULL OR ...` SQLite cannot tell which index serves.
StoreResult<std::uint64_t> count(Connection& conn, std::string_view every, std::string_view one,
                                 const std::optional<std::string>& account) {
  auto st = TRY(account ? prepare_bound(conn, one, *account) : prepare_bound(conn, every));
  TRY(sq(st.step()));
  const auto v = TRY(sq(st.get_int64(0)));
  return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
}

// Threads carry few distinct label lists, so each distinct list is expanded once (read from
// the account/labels index) and weighted by how many threads carry it: the same groups and
// counts as expanding every thread's list, and the same failure for a list that is not JSON.
StoreResult<std::vector<core::FolderCoverage>> folder_coverage(
    Connection& conn, const std::optional<std::string>& account) {
  constexpr std::string_view kHead =
      "SELECT CASE WHEN j.type = 'text' THEN j.value ELSE json_extract(j.value, '$.custom') END "
      "AS folder, SUM(g.n) FROM (SELECT labels_json, COUNT(*) AS n FROM thread ";
  constexpr std::string_view kTail =
      "GROUP BY account_id, labels_json) g, json_each(g.labels_json) j GROUP BY folder ORDER BY "
      "folder";
  auto st =
      TRY(account ? prepare_bound(
                        conn, std::string(kHead) + "WHERE account_id = ?1 " + std::string(kTail),
                        *account)
                  : prepare_bound(conn, std::string(kHead) + std::string(kTail)));
  std::vector<core::FolderCoverage> out;
  while (TRY(sq(st.step()))) {
    const auto n = st.column_int64(1);
    out.push_back(core::FolderCoverage{st.column_text(0).value_or(""),
                                       n < 0 ? 0 : static_cast<std::uint64_t>(n)});
  }
  return out;
}

// What an answer's scope states (thread counts, folder coverage, sync cursors) reads every
// thread of the scope, while the answer itself reads only what matches: at 100,000 messages
// the scope was most of a search's time. It changes only when the store does, so it is kept
// per connection (beside the connection's statement cache, freed when it closes) together
// with the store's generation when it was read: the connection's own row changes
// (sqlite3_total_changes64, which counts every INSERT, UPDATE and DELETE it ran, rolled
// back or not) and the commits of every other connection (PRAGMA data_version). Any change
// to either reads the scope afresh.
struct ScopeFacts {
  std::vector<std::string> account_ids;
  std::uint64_t stored_threads = 0;
  std::uint64_t indexed_threads = 0;
  std::vector<core::FolderCoverage> folders;
  std::vector<StoredCursor> cursors;
};

struct ScopeCache {
  StoreStamp stamp;
  std::map<std::optional<std::string>, ScopeFacts> by_account;  // none: every account
};

constexpr const char* kScopeCacheName = "orlin.search_scope_cache";


StoreResult<ScopeFacts> read_scope(Connection& conn, const std::optional<std::string>& account) {
  ScopeFacts f;
  if (account) {
    f.account_ids = {*account};
  } else {
    f.account_ids = TRY(thread_accounts(conn));
  }
  f.stored_threads = TRY(count(conn, "SELECT COUNT(*) FROM thread",
                               "SELECT COUNT(*) FROM thread WHERE account_id = ?1", account));
  // The thread rowids come from the account/labels index, a few hundred pages at 80,000
  // threads, and each is looked up in the small docsize table, which stays in the page
  // cache; threads carry few distinct label lists, so within a list the rowids ascend and
  // the lookups move forward. Reading them from the thread table itself read every row,
  // subjects and snippets included: ten thousand pages to decrypt, 130 to 170 ms once an
  // import had pushed them out of the cache, and the scope is read again after every change.
  f.indexed_threads =
      TRY(count(conn,
                "SELECT COUNT(*) FROM thread t INDEXED BY idx_thread_account_labels CROSS JOIN "
                "thread_search_docsize d ON d.id = t.rowid",
                "SELECT COUNT(*) FROM thread t INDEXED BY idx_thread_account_labels CROSS JOIN "
                "thread_search_docsize d ON d.id = t.rowid WHERE t.account_id = ?1",
                account));
  f.folders = TRY(folder_coverage(conn, account));
  f.cursors = TRY(cursors(conn, account));
  return f;
}

// The scope of `account` as the store holds it now: from the connection's cache while the
// store has not changed since it was read.
StoreResult<ScopeFacts> scope_facts(Connection& conn, const std::optional<std::string>& account) {
  ScopeCache* cache = TRY(sq(connection_state<ScopeCache>(conn, kScopeCacheName)));
  const StoreStamp now = TRY(sq(store_stamp(conn)));
  if (now != cache->stamp) {
    cache->by_account.clear();
    cache->stamp = now;
  }
  if (auto it = cache->by_account.find(account); it != cache->by_account.end()) return it->second;
  auto facts = TRY(read_scope(conn, account));
  cache->by_account.emplace(account, facts);
  return facts;
}

std::uint32_t saturating_u32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

StoreResult<std::vector<StoredCursor>> cursors(Connection& conn,
                                               const std::optional<std::string>& account_id) {
  auto st = TRY(prepare_bound(conn,
                              "SELECT mailbox, cursor_json, updated_at_ms FROM engine_sync_cursor "
                              "WHERE (?1 IS NULL OR account_id = ?1)",
                              account_id));
  std::vector<StoredCursor> out;
  while (TRY(sq(st.step()))) {
    auto parsed = core::parse_sync_cursor(TRY(sq(st.get_text(1))));
    if (!parsed) continue;  // an internal key's own JSON
    out.push_back(
        StoredCursor{TRY(sq(st.get_text(0))), std::move(*parsed), TRY(sq(st.get_int64(2)))});
  }
  return out;
}

StoreResult<LocalSearchOutcome> search_local(Connection& conn, const LocalSearchRequest& request) {
  std::optional<std::string> account;
  if (request.account_id) {
    auto trimmed = core::trim_white_space(*request.account_id);
    if (!trimmed.empty()) account = std::string(trimmed);
  }
  const auto terms = search_terms(request.query);
  if (terms.empty()) {
    return fail(StoreError::not_found("the query '" + request.query + "' has no searchable terms"));
  }
  const std::uint32_t limit = !request.limit || *request.limit == 0
                                  ? kDefaultSearchLimit
                                  : std::min(*request.limit, kMaxSearchLimit);

  LocalSearchOutcome out;
  auto& scope = out.scope;
  auto facts = TRY(scope_facts(conn, account));
  scope.account_ids = std::move(facts.account_ids);
  scope.stored_threads = facts.stored_threads;
  scope.indexed_threads = facts.indexed_threads;
  scope.folders = std::move(facts.folders);
  const auto& stored_cursors = facts.cursors;
  const bool gmail = std::any_of(stored_cursors.begin(), stored_cursors.end(), [](const auto& c) {
    return std::holds_alternative<core::sync_cursor::Gmail>(c.cursor);
  });
  scope.archive_covered =
      gmail || std::any_of(scope.folders.begin(), scope.folders.end(), [](const auto& f) {
        return (f.folder == "archive" || f.folder == "all") && f.threads > 0;
      });
  scope.fields = {"subject", "body", "participants", "attachment_name"};
  scope.attachment_content = false;
  scope.notes = {std::string(kNoteSyncedOnly), std::string(kNoteNoAttachmentContents)};
  if (scope.stored_threads > scope.indexed_threads) {
    scope.notes.push_back(
        fmt::format("{} of {} stored threads have no full-text index row and cannot match.",
                    scope.stored_threads - scope.indexed_threads, scope.stored_threads));
  }
  if (gmail) {
    scope.notes.emplace_back(kNoteGmail);
  } else if (!scope.archive_covered) {
    scope.notes.emplace_back(kNoteNoArchive);
  }

  const std::string label = account ? "account " + *account : "any account";
  if (scope.stored_threads == 0) {
    out.error =
        "no mail is stored on this device for " + label + " \u2014 nothing could be searched";
    return out;
  }
  if (scope.indexed_threads == 0) {
    out.error = fmt::format(
        "the full-text index has no rows while {} threads are stored for {} \u2014 the index is "
        "missing or was never built",
        scope.stored_threads, label);
    return out;
  }

  if (request.control_query) {
    const std::string control(core::trim_white_space(*request.control_query));
    if (!control.empty()) {
      const auto control_terms = search_terms(control);
      if (control_terms.empty()) {
        return fail(
            StoreError::not_found("the control query '" + control + "' has no searchable terms"));
      }
      auto probe = TRY(run_search(conn, account, control_terms, 1));
      const auto hits = saturating_u32(probe.hits.size());
      out.control = core::ControlCheck{control, hits, hits != 0};
      if (hits == 0) {
        out.error = "the control query '" + control +
                    "' (a term the caller said is present) found nothing \u2014 the index cannot "
                    "be trusted for this answer";
        return out;
      }
    }
  }

  auto run = TRY(run_search(conn, account, terms, limit));
  if (run.more) {
    scope.notes.push_back(
        fmt::format("More than {} threads matched; the newest {} are returned.", limit, limit));
  }
  out.hits = std::move(run.hits);
  return out;
}

LocalSearchAnswer local_search_answer(const LocalSearchRequest& request,
                                      std::int64_t answered_at_ms,
                                      StoreResult<LocalSearchOutcome> outcome) {
  LocalSearchAnswer answer;
  auto& meta = answer.meta;
  meta.source = std::string(kLocalSearchSource);
  meta.query = request.query;
  meta.answered_at_ms = answered_at_ms;
  if (!outcome) {
    meta.status = core::SearchStatus::Unavailable;
    meta.error = "the local search index could not answer: " + outcome.error().display();
    return answer;
  }
  meta.scope = std::move(outcome->scope);
  meta.control = std::move(outcome->control);
  if (outcome->error) {
    meta.status = core::SearchStatus::Unavailable;
    meta.error = std::move(outcome->error);
    return answer;
  }
  meta.status = core::SearchStatus::Ok;
  answer.hits = std::move(outcome->hits);
  meta.hits = saturating_u32(answer.hits.size());
  return answer;
}

LocalSearchAnswer answer_local_search(Connection& conn, const LocalSearchRequest& request,
                                      std::int64_t answered_at_ms) {
  return local_search_answer(request, answered_at_ms, search_local(conn, request));
}

}  // namespace orlin::store
