#include "store/fts.h"

#include <algorithm>

#include "store/sql.h"

namespace orlin::store {

namespace {

// The index's own settings (kept in `thread_search_config`, so every connection to the file,
// the host's among them, writes the index the same way). A sync commits small batches and
// each commit adds a segment: with FTS5's defaults (merge at 4 segments a level, crisis
// merge at 16) a first sync rewrote the index's leaves about ten times over, and with
// secure_delete each page a merge frees is written once more, as zeros. Merging at 16
// segments, with the crisis limit well above so that the incremental merge does the work,
// cuts those writes by more than half (a quarter of all pages a first sync writes); a query
// reads a few more segments. On an encrypted file a page keeps 4,016 bytes (SQLCipher
// reserves 80) and a cell at most 3,981 of them: FTS5's default leaf of 4,050 bytes spills
// onto an overflow page, so leaves stay below 3,940 (a leaf may run a few bytes past it).
// A transaction's new rows are gathered in memory and written as a segment once they pass
// `hashsize`: FTS5's 1 MiB split a batch of an import (a few MiB of text) into several
// segments that the merges then rewrote; at 8 MiB a batch is one segment (an import writes
// 7 % fewer bytes). It governs writing only: what a query reads is unchanged.
// A thread's row is written again whole whenever the thread changes, and the row it replaces
// stays in its segment, marked deleted. FTS5 merges a whole level as soon as a tenth of its
// rows are so marked, and a first sync, which rewrites the rows of threads that later windows
// add to, kept meeting that mark on ever larger levels: at 100,000 messages these merges were
// some 15 % of all bytes written. A level is merged for its deleted rows alone only once half
// of them are: that still bounds what a query reads past, and the ordinary merges drop most of
// them before.
struct IndexSetting {
  std::string_view key;
  std::int64_t value;
};
constexpr IndexSetting kThreadSearchSettings[] = {
    {"automerge", 16},     {"crisismerge", 64}, {"pgsz", 3940},
    {"hashsize", 8388608}, {"deletemerge", 50},
};

}  // namespace

Result<void, StoreError> tune_thread_search(Connection& conn) {
  for (const auto& s : kThreadSearchSettings) {
    {
      auto st = TRY(sql::cached(conn, "SELECT v FROM thread_search_config WHERE k = ?1"));
      TRY(sql::bind_all(*st, s.key));
      if (TRY(sql::step(*st)) && st->column_int64(0) == s.value) continue;
    }
    TRY(sql::run(conn, "INSERT INTO thread_search(thread_search, rank) VALUES (?1, ?2)", s.key,
                 s.value));
  }
  return {};
}

Result<std::string, StoreError> thread_search_body_tx(Connection& conn, std::string_view thread_id,
                                                      std::string_view fallback) {
  std::string body = TRY(stored_thread_body_tx(conn, thread_id));
  if (body.empty()) body = fallback;
  return body;
}

std::string batch_thread_body(const std::vector<MessageRow>& rows, std::string_view thread_id) {
  std::string body;
  for (const auto& row : rows) {
    const core::Message& m = row.message;
    if (m.thread_id.text != thread_id) continue;
    if (m.body_text) {
      if (!body.empty()) body.push_back(' ');
      body += *m.body_text;
    } else if (m.body_html) {
      if (!body.empty()) body.push_back(' ');
      body += html_to_words(*m.body_html);
    }
  }
  return body;
}

ThreadTextRows thread_text_rows_of(std::vector<WrittenMessage> written) {
  // The order of the stored read: date, then identifier (BINARY collation compares bytes
  // as memcmp does, and so does std::string).
  std::sort(written.begin(), written.end(), [](const WrittenMessage& a, const WrittenMessage& b) {
    const std::int64_t da = sql::to_ms(a.message->date);
    const std::int64_t db = sql::to_ms(b.message->date);
    return da != db ? da < db : a.stored_id < b.stored_id;
  });
  ThreadTextRows out;
  out.addresses.reserve(written.size());
  for (const auto& w : written) {
    const core::Message& m = *w.message;
    append_thread_body(out.body, m.body_text, m.body_html);
    // The texts the message's row stores (see write_full in messages.cpp).
    out.addresses.push_back({core::to_json(m.from), core::to_json(m.to), core::to_json(m.cc)});
  }
  return out;
}

Result<void, StoreError> fts_refresh_thread_tx(Connection& conn, std::string_view thread_id,
                                               const FtsDoc* doc, RefreshFromRow from_row,
                                               EmptyBody empty, ThreadTextRows* known,
                                               const std::vector<MessageRow>* batch) {
  std::int64_t rowid = 0;
  std::optional<std::string> subject;
  std::string participants_json;
  {
    auto st = TRY(sql::cached(
        conn, "SELECT rowid, subject, participants_json FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    if (!TRY(sql::step(*st))) return {};
    rowid = TRY(sql::int64_col(*st, 0));
    subject = TRY(sql::opt_text_col(*st, 1));
    participants_json = TRY(sql::text_col(*st, 2));
  }
  // One pass over the messages gives both the body and the address columns.
  ThreadTextRows rows = known ? std::move(*known) : TRY(read_thread_text_rows_tx(conn, thread_id));
  FtsDoc out;
  out.body = std::move(rows.body);
  if (out.body.empty() && doc) {
    out.body = doc->body;
    if (out.body.empty() && batch) out.body = batch_thread_body(*batch, thread_id);
  }
  if (out.body.empty() && empty == EmptyBody::Skip) return {};
  if (!doc || from_row == RefreshFromRow::Yes) {
    out.subject = subject.value_or("");
    out.participants = participants_text(TRY(parse_participants(thread_id, participants_json)));
  } else {
    out.subject = doc->subject;
    out.participants = doc->participants;
  }
  return fts_replace_thread_row_tx(conn, rowid, thread_id, participants_json, rows, out);
}

Result<void, StoreError> fts_refresh_thread_tx(Connection& conn, std::string_view thread_id,
                                               const std::optional<FtsDoc>& doc,
                                               RefreshFromRow from_row, EmptyBody empty) {
  return fts_refresh_thread_tx(conn, thread_id, doc ? &*doc : nullptr, from_row, empty);
}

std::string brief_match_expression(std::string_view query) {
  auto kept = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '@' || c == '_';
  };
  std::string expr;
  std::size_t i = 0;
  while (i < query.size()) {
    if (!kept(query[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < query.size() && kept(query[j])) ++j;
    if (!expr.empty()) expr += " OR ";
    // The kept characters never include a double quote, so the phrase needs no escaping.
    expr += '"';
    expr.append(query.substr(i, j - i));
    expr += '"';
    i = j;
  }
  return expr;
}

Result<std::vector<BriefThreadHit>, StoreError> search_threads_for_brief_on(Connection& conn,
                                                                            std::string_view query,
                                                                            std::uint32_t limit) {
  const std::int64_t n = limit == 0 ? 10 : limit;
  const std::string expr = brief_match_expression(query);
  std::vector<BriefThreadHit> hits;
  if (expr.empty()) return hits;
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT t.thread_id, t.account_id, t.subject, t.snippet, t.last_message_at_ms FROM "
      "thread_search ts JOIN thread t ON t.rowid = ts.rowid WHERE thread_search MATCH ?1 ORDER "
      "BY t.last_message_at_ms DESC LIMIT ?2"));
  TRY(sql::bind_all(st, expr, n));
  while (true) {
    auto r = st.step();
    if (!r) return fail(StoreError::sqlite(r.error().message));
    if (!*r) break;
    BriefThreadHit h;
    h.thread_id = TRY(sql::text_col(st, 0));
    h.account_id = TRY(sql::text_col(st, 1));
    h.subject = TRY(sql::opt_text_col(st, 2));
    h.snippet = TRY(sql::opt_text_col(st, 3));
    h.last_message_at_ms = TRY(sql::int64_col(st, 4));
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace orlin::store
