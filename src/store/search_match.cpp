#include "store/search_match.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/provider/model.h"
#include "core/text.h"
#include "store/connection_state.h"
#include "store/mail_rebuild.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

bool is_token_char(UChar32 c) {
  if (c == '+' || c == '-' || c == '.' || c == '@' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string_view strip_edges(std::string_view piece) {
  const auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!piece.empty() && edge(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && edge(piece.back())) piece.remove_suffix(1);
  return piece;
}

constexpr std::string_view kHitColumns =
    "thread_id, account_id, subject, snippet, last_message_at_ms, primary_folder, labels_json";

// A hit as read, its label list still as stored: most rows read never make the cut, so the
// list is parsed only for those that do (the parse cannot fail).
struct Found {
  core::LocalSearchHit hit;
  std::string labels_json;
};

StoreResult<Found> hit_from(const Statement& st, std::string matched) {
  Found f;
  auto& h = f.hit;
  h.thread_id = core::ThreadId{TRY(sq(st.get_text(0)))};
  h.account_id = core::AccountId{TRY(sq(st.get_text(1)))};
  h.subject = TRY(sq(st.get_opt_text(2)));
  h.snippet = TRY(sq(st.get_opt_text(3)));
  h.last_message_at_ms = TRY(sq(st.get_int64(4)));
  h.primary_folder = TRY(sq(st.get_text(5)));
  f.labels_json = TRY(sq(st.get_text(6)));
  h.matched.push_back(std::move(matched));
  return f;
}

// Newest first; thread ids are unique, so the order is total.
bool newer_first(const Found& a, const Found& b) {
  if (a.hit.last_message_at_ms != b.hit.last_message_at_ms) {
    return a.hit.last_message_at_ms > b.hit.last_message_at_ms;
  }
  return a.hit.thread_id.text < b.hit.thread_id.text;
}

// Full Unicode lower case; ASCII text (nearly every filename) only has A-Z to map, which
// spares building a case mapper per name.
std::string lower_case(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return core::unicode_lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t saturating_budget(std::uint32_t limit) {
  // (limit + 1) * 8 cannot overflow 64 bits for a 32-bit limit; the cap keeps the rule.
  const auto budget = (static_cast<std::uint64_t>(limit) + 1) * 8;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(budget, std::numeric_limits<std::int64_t>::max()));
}

// Appends the rowids of the account's newest `wanted` threads whose full-text row matches,
// walking the account/time index newest first. Threads sharing the last message time of the
// last one kept are all kept, so the caller's sort by thread id settles that tie, not the
// index order.
//
// The account/time index is walked newest first in batches (4 × `wanted` threads, then
// eightfold). Each batch asks the full-text index only for the rowid range its threads
// span: recent threads tend to sit close together in rowid order, so a search that matches
// often reads a small slice of each doclist (and compares phrase positions only there)
// instead of every match in the store. Within the range a thread matches exactly when
// `thread_search MATCH` returns its rowid.
//
// Walking on pays only while matches are common enough for the next batch to fill the
// answer. A search that matches rarely would read the whole account that way, so once the
// matches so far say the next batch will not fill it (or after three batches) every match
// is taken from the index instead (as many rows as there are matches, whatever the
// store's size), with each match's time read by rowid, and the newest are kept.
StoreResult<void> newest_matches(Connection& conn, const std::string& expression,
                                 const std::string& account, std::size_t wanted,
                                 std::vector<std::int64_t>& out) {
  struct Candidate {
    std::int64_t rowid = 0;
    std::int64_t at = 0;
  };
  const std::size_t kept_before = out.size();
  std::size_t found = 0;
  std::int64_t cut_at = 0;
  std::vector<Candidate> batch;

  const auto every_match = [&]() -> StoreResult<void> {
    out.resize(kept_before);
    auto every = TRY(prepare_bound(
        conn,
        "SELECT t.rowid, t.last_message_at_ms FROM thread_search s CROSS JOIN thread t ON "
        "t.rowid = s.rowid WHERE thread_search MATCH ?1 AND t.account_id = ?2",
        expression, account));
    batch.clear();
    while (TRY(sq(every.step()))) batch.push_back({every.column_int64(0), every.column_int64(1)});
    std::sort(batch.begin(), batch.end(),
              [](const Candidate& a, const Candidate& b) { return a.at > b.at; });
    found = 0;
    for (const auto& c : batch) {
      if (found >= wanted && c.at != cut_at) break;
      out.push_back(c.rowid);
      if (++found == wanted) cut_at = c.at;
    }
    return {};
  };

  auto walk = TRY(prepare_bound(conn,
                                "SELECT rowid, last_message_at_ms FROM thread WHERE account_id = "
                                "?1 ORDER BY last_message_at_ms DESC",
                                account));
  auto range = TRY(sq(conn.prepare(
      "SELECT rowid FROM thread_search WHERE thread_search MATCH ?1 AND rowid BETWEEN ?2 AND ?3 "
      "ORDER BY rowid")));
  std::vector<std::int64_t> matching;  // ascending
  for (std::size_t size = 4 * wanted, batches = 1;; size *= 8, ++batches) {
    batch.clear();
    bool walked_all = false;
    while (batch.size() < size) {
      if (!TRY(sq(walk.step()))) {
        walked_all = true;
        break;
      }
      const Candidate c{walk.column_int64(0), walk.column_int64(1)};
      if (found >= wanted && c.at != cut_at) {  // past the tie at the cut: nothing more to keep
        walked_all = true;
        break;
      }
      batch.push_back(c);
    }
    if (batch.empty()) return {};
    const auto [lo, hi] = std::minmax_element(
        batch.begin(), batch.end(),
        [](const Candidate& a, const Candidate& b) { return a.rowid < b.rowid; });
    TRY(sq(range.reset()));  // clears the bindings too
    TRY(sq(bind_all(range, expression, lo->rowid, hi->rowid)));
    matching.clear();
    while (TRY(sq(range.step()))) matching.push_back(range.column_int64(0));
    for (const auto& c : batch) {
      if (found >= wanted && c.at != cut_at) return {};
      if (!std::binary_search(matching.begin(), matching.end(), c.rowid)) continue;
      out.push_back(c.rowid);
      if (++found == wanted) cut_at = c.at;
    }
    if (walked_all) return {};
    if (found < wanted && (found * 8 < wanted || batches == 3)) return every_match();
  }
}

// A row of the filename query: the thread id as the typed read gives it (the read fails
// only when the row is used, as a direct read would) and the filename, if any.
struct FilenameRow {
  StoreResult<std::string> thread_id;
  std::optional<std::string> filename;
};

constexpr std::string_view kFilenameFilter =
    "json_extract(j.value, '$.filename') LIKE '%' || ?2 || '%'";

// The first `budget` rows passing the LIKE pre-filter, messages in rowid order, a message's
// attachments in array order: read straight from the table (every message row, bodies
// included) and stopped at the budget.
StoreResult<std::vector<FilenameRow>> filename_rows_by_table_scan(
    Connection& conn, const std::optional<std::string>& account_id, const std::string& first,
    std::int64_t budget) {
  auto st = TRY(prepare_bound(conn,
                              "SELECT m.thread_id, json_extract(j.value, '$.filename') FROM "
                              "message m NOT INDEXED, json_each(m.attach_json) j WHERE (?1 IS "
                              "NULL OR m.account_id = ?1) AND " +
                                  std::string(kFilenameFilter) + " LIMIT ?3",
                              account_id, first, budget));
  std::vector<FilenameRow> out;
  while (TRY(sq(st.step()))) out.push_back(FilenameRow{sq(st.get_text(0)), st.column_text(1)});
  return out;
}

// Every attachment filename of the store as the filename query's pre-filter sees it, kept
// per connection (freed with it) together with the store's generation when it was read:
// the connection's own row changes (sqlite3_total_changes64) and the commits of every other
// connection (PRAGMA data_version); any change to either reads the rows afresh. Without it
// every search read and parsed every stored attachment list again, so a search cost grew
// with the store rather than with its answer.
struct FilenameCache {
  struct Row {
    std::int64_t rowid = 0;
    std::size_t seen = 0;  // the attachment's place in its message's list
    std::string account_id;
    std::string thread_id;
    std::optional<std::string> filename;  // as json_extract gives it: text or NULL
  };
  StoreStamp stamp;
  bool usable = false;    // false: some row is not plain text; the SQL decides every search
  std::vector<Row> rows;  // by rowid, then by place in the list
};

constexpr const char* kFilenameCacheName = "orlin.search_filename_cache";


// Reads every row the pre-filter would test. Any row the SQL might treat otherwise than
// plain text (a thread id or a filename of another type, a NUL inside a name, a list that
// is not JSON) leaves the cache unusable, and the SQL query stays the one that answers.
StoreResult<void> fill_filename_cache(Connection& conn, FilenameCache& cache) {
  cache.rows.clear();
  cache.usable = false;
  auto st = TRY(sq(conn.prepare(
      "SELECT m.thread_id, json_extract(j.value, '$.filename'), m.rowid, m.account_id FROM "
      "message m, jsonb_each(m.attach_json) j WHERE m.attach_json <> '[]'")));
  std::vector<FilenameCache::Row> rows;
  std::int64_t last_rowid = 0;
  std::size_t place = 0;
  for (;;) {
    auto more = sq(st.step());
    if (!more) return {};  // an unreadable list: the SQL path reports it as it always did
    if (!*more) break;
    const int filename_type = sqlite3_column_type(st.raw(), 1);
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT ||
        sqlite3_column_type(st.raw(), 3) != SQLITE_TEXT ||
        (filename_type != SQLITE_TEXT && filename_type != SQLITE_NULL)) {
      return {};
    }
    FilenameCache::Row row;
    row.rowid = st.column_int64(2);
    place = rows.empty() || row.rowid != last_rowid ? 0 : place + 1;
    last_rowid = row.rowid;
    row.seen = place;
    row.thread_id = *st.column_text(0);
    row.account_id = *st.column_text(3);
    row.filename = st.column_text(1);
    if (row.filename && row.filename->find('\0') != std::string::npos) return {};
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::pair(a.rowid, a.seen) < std::pair(b.rowid, b.seen);
  });
  cache.rows = std::move(rows);
  cache.usable = true;
  return {};
}

// The connection's filename cache, read afresh when the store changed since it was read.
StoreResult<FilenameCache*> filename_cache(Connection& conn) {
  FilenameCache* cache = TRY(sq(connection_state<FilenameCache>(conn, kFilenameCacheName)));
  const StoreStamp now = TRY(sq(store_stamp(conn)));
  if (now != cache->stamp) {
    // Stamped only once filled: a failed read is tried again by the next search.
    TRY(fill_filename_cache(conn, *cache));
    cache->stamp = now;
  }
  return cache;
}

// `LIKE '%' || term || '%'` for a term of ASCII characters other than the wildcards: ASCII
// bytes always stand for themselves in SQLite's reading of a text (valid UTF-8 or not) and
// fold case among themselves only, so the test is a byte-wise search that folds A-Z.
bool like_contains_ascii(std::string_view text, std::string_view term) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (term.size() > text.size()) return false;
  for (std::size_t i = 0; i + term.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < term.size() && fold(text[i + k]) == fold(term[k])) ++k;
    if (k == term.size()) return true;
  }
  return false;
}

bool plain_ascii_term(std::string_view term) {
  return std::all_of(term.begin(), term.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0 && u < 0x80 && c != '_' && c != '%';
  });
}

// The same rows as `filename_rows_by_table_scan`. The messages that carry attachments are
// read from their own index, which holds them in thread order, so the rows are put back into
// rowid order: the first `budget` of them are kept in a heap while every passing row goes by.
// A statement failure (an attachment list that is not JSON) or a thread id that is not text
// may lie beyond the budget, where the table scan never looks, so the table scan settles
// those.
//
// jsonb_each hands each attachment object over in binary form, so reading its filename does
// not print the object as text and parse it again; every other kind of element (and every
// failure) comes out as from json_each.
StoreResult<std::vector<FilenameRow>> filename_rows(Connection& conn,
                                                    const std::optional<std::string>& account_id,
                                                    const std::string& first, std::int64_t budget) {
  if (plain_ascii_term(first)) {
    auto* cache = TRY(filename_cache(conn));
    if (cache->usable) {
      std::vector<FilenameRow> out;
      const auto keep = static_cast<std::size_t>(budget);
      for (const auto& row : cache->rows) {
        if (out.size() >= keep) break;
        if (account_id && row.account_id != *account_id) continue;
        if (!row.filename || !like_contains_ascii(*row.filename, first)) continue;
        out.push_back(FilenameRow{row.thread_id, row.filename});
      }
      return out;
    }
  }
  struct Passing {
    std::int64_t rowid = 0;
    std::size_t seen = 0;  // arrival order: a message's attachments arrive together, in order
    std::string thread_id;
    std::optional<std::string> filename;
  };
  const auto before = [](const Passing& a, const Passing& b) {
    return std::pair(a.rowid, a.seen) < std::pair(b.rowid, b.seen);
  };
  std::vector<Passing> kept;  // a max-heap by `before`: the last row kept is on top
  const auto keep = static_cast<std::size_t>(budget);
  const auto collect = [&]() -> StoreResult<bool> {
    auto st = TRY(prepare_bound(
        conn,
        "SELECT m.thread_id, json_extract(j.value, '$.filename'), m.rowid FROM message m, "
        "jsonb_each(m.attach_json) j WHERE m.attach_json <> '[]' AND " +
            std::string(account_id ? "m.account_id = ?1" : "?1 IS NULL") + " AND " +
            std::string(kFilenameFilter),
        account_id, first));
    for (std::size_t seen = 0; TRY(sq(st.step())); ++seen) {
      if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) return false;
      const auto rowid = st.column_int64(2);
      if (kept.size() == keep && !(kept.empty() || rowid < kept.front().rowid)) continue;
      kept.push_back(Passing{rowid, seen, *st.column_text(0), st.column_text(1)});
      std::push_heap(kept.begin(), kept.end(), before);
      if (kept.size() > keep) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.pop_back();
      }
    }
    return true;
  };
  if (auto done = collect(); !done || !*done) {
    return filename_rows_by_table_scan(conn, account_id, first, budget);
  }
  std::sort_heap(kept.begin(), kept.end(), before);
  std::vector<FilenameRow> out;
  out.reserve(kept.size());
  for (auto& p : kept) out.push_back(FilenameRow{std::move(p.thread_id), std::move(p.filename)});
  return out;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  const auto flush = [&](std::size_t begin, std::size_t end) {
    auto piece = strip_edges(text.substr(begin, end - begin));
    if (!piece.empty()) terms.emplace_back(piece);
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  std::size_t start = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !is_token_char(c)) {
      flush(start, static_cast<std::size_t>(at));
      start = static_cast<std::size_t>(i);
    }
  }
  flush(start, text.size());
  return terms;
}

std::string fts_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (char ch : t) {
      if (ch != '"') out.push_back(ch);
    }
    out.push_back('"');
  }
  return out;
}

std::vector<std::string> labels_of(std::string_view labels_json) {
  auto roles = core::read_json_text(labels_json, core::read_folder_roles);
  if (!roles) return {};
  std::vector<std::string> keys;
  keys.reserve(roles->size());
  for (const auto& r : *roles) keys.push_back(folder_role_key(r));
  return keys;
}

StoreResult<std::vector<std::string>> thread_accounts(Connection& conn) {
  // A DISTINCT scan reads every thread's index entry; stepping from one account to the next
  // seeks the account/time index once per account.
  std::vector<std::string> out;
  auto first = TRY(prepare_bound(conn, "SELECT MIN(account_id) AS account_id FROM thread"));
  auto next = TRY(prepare_bound(
      conn, "SELECT MIN(account_id) AS account_id FROM thread WHERE account_id > ?1"));
  Statement* st = &first;
  while (TRY(sq(st->step())) && !st->column_is_null(0)) {
    out.push_back(TRY(sq(st->get_text(0))));
    TRY(sq(next.reset()));
    TRY(sq(bind_all(next, out.back())));
    st = &next;
  }
  return out;
}

StoreResult<SearchRun> run_search(Connection& conn, const std::optional<std::string>& account_id,
                                  const std::vector<std::string>& terms, std::uint32_t limit) {
  std::map<std::string, Found> hits;  // by thread id
  {
    std::vector<std::string> accounts;
    if (account_id) {
      accounts.push_back(*account_id);
    } else {
      accounts = TRY(thread_accounts(conn));
    }
    const auto wanted = static_cast<std::size_t>(limit) + 1;
    const std::string expression = fts_expression(terms);
    std::vector<std::int64_t> rowids;
    for (const auto& account : accounts) {
      TRY(newest_matches(conn, expression, account, wanted, rowids));
    }
    auto fetch = TRY(prepare_bound(
        conn, "SELECT " + std::string(kHitColumns) + " FROM thread WHERE rowid = ?1"));
    std::vector<Found> text_hits;
    for (auto rowid : rowids) {
      TRY(sq(fetch.reset()));
      TRY(sq(bind_all(fetch, rowid)));
      if (!TRY(sq(fetch.step()))) continue;
      text_hits.push_back(TRY(hit_from(fetch, "text")));
    }
    std::sort(text_hits.begin(), text_hits.end(), newer_first);
    if (text_hits.size() > wanted) text_hits.resize(wanted);
    for (auto& f : text_hits) {
      auto id = f.hit.thread_id.text;
      hits.emplace(std::move(id), std::move(f));
    }
  }

  std::vector<std::string> lowered_terms;
  for (const auto& t : terms) lowered_terms.push_back(lower_case(t));
  std::map<std::string, std::vector<std::string>> names;  // by thread id
  // LIKE (ASCII case folding only) merely narrows the rows down; the terms decide here.
  for (auto& row : TRY(filename_rows(conn, account_id, terms.at(0), saturating_budget(limit)))) {
    if (!row.filename) continue;
    const auto lowered = lower_case(*row.filename);
    const bool all = std::all_of(lowered_terms.begin(), lowered_terms.end(), [&](const auto& t) {
      return lowered.find(t) != std::string::npos;
    });
    if (!all) continue;
    auto& list = names[TRY(std::move(row.thread_id))];
    if (std::find(list.begin(), list.end(), *row.filename) == list.end()) {
      list.push_back(std::move(*row.filename));
    }
  }

  std::optional<Statement> by_id;
  for (auto& [thread_id, list] : names) {
    if (auto it = hits.find(thread_id); it != hits.end()) {
      it->second.hit.matched.emplace_back("attachment_name");
      it->second.hit.attachment_names = std::move(list);
      continue;
    }
    if (!by_id) {
      by_id = TRY(sq(conn.prepare("SELECT " + std::string(kHitColumns) +
                                  " FROM thread WHERE thread_id = ?1")));
    }
    auto& st = *by_id;
    TRY(sq(st.reset()));
    TRY(sq(bind_all(st, thread_id)));
    if (!TRY(sq(st.step()))) continue;
    auto f = TRY(hit_from(st, "attachment_name"));
    f.hit.attachment_names = std::move(list);
    hits.emplace(thread_id, std::move(f));
  }

  std::vector<Found> all;
  all.reserve(hits.size());
  for (auto& [_, f] : hits) all.push_back(std::move(f));
  std::sort(all.begin(), all.end(), newer_first);
  SearchRun run;
  if (all.size() > limit) {
    run.more = true;
    all.resize(limit);
  }
  run.hits.reserve(all.size());
  for (auto& f : all) {
    f.hit.labels = labels_of(f.labels_json);
    run.hits.push_back(std::move(f.hit));
  }
  return run;
}

}  // namespace orlin::store
