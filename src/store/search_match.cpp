#include "store/search_match.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "core/json.h"
#include "core/provider/model.h"
#include "core/text.h"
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

StoreResult<core::LocalSearchHit> hit_from(const Statement& st, std::string matched) {
  core::LocalSearchHit h;
  h.thread_id = core::ThreadId{TRY(sq(st.get_text(0)))};
  h.account_id = core::AccountId{TRY(sq(st.get_text(1)))};
  h.subject = TRY(sq(st.get_opt_text(2)));
  h.snippet = TRY(sq(st.get_opt_text(3)));
  h.last_message_at_ms = TRY(sq(st.get_int64(4)));
  h.primary_folder = TRY(sq(st.get_text(5)));
  h.labels = labels_of(TRY(sq(st.get_text(6))));
  h.matched.push_back(std::move(matched));
  return h;
}

// Newest first; thread ids are unique, so the order is total.
bool newer_first(const core::LocalSearchHit& a, const core::LocalSearchHit& b) {
  if (a.last_message_at_ms != b.last_message_at_ms) {
    return a.last_message_at_ms > b.last_message_at_ms;
  }
  return a.thread_id.text < b.thread_id.text;
}

std::int64_t saturating_budget(std::uint32_t limit) {
  // (limit + 1) * 8 cannot overflow 64 bits for a 32-bit limit; the cap keeps the rule.
  const auto budget = (static_cast<std::uint64_t>(limit) + 1) * 8;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(budget, std::numeric_limits<std::int64_t>::max()));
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

StoreResult<SearchRun> run_search(Connection& conn, const std::optional<std::string>& account_id,
                                  const std::vector<std::string>& terms, std::uint32_t limit) {
  std::map<std::string, core::LocalSearchHit> hits;  // by thread id
  {
    // The newest limit + 1 threads whose full-text row matches. Asked one account at a
    // time, each walks the account's threads newest first and stops at the limit instead of
    // sorting every match; merged, they are the newest limit + 1 of the whole scope.
    std::vector<std::string> accounts;
    if (account_id) {
      accounts.push_back(*account_id);
    } else {
      auto st = TRY(prepare_bound(conn, "SELECT DISTINCT account_id FROM thread"));
      while (TRY(sq(st.step()))) accounts.push_back(TRY(sq(st.get_text(0))));
    }
    const auto wanted = static_cast<std::int64_t>(limit) + 1;
    const std::string expression = fts_expression(terms);
    std::vector<core::LocalSearchHit> text_hits;
    for (const auto& account : accounts) {
      auto st = TRY(prepare_bound(conn,
                                  "SELECT " + std::string(kHitColumns) +
                                      " FROM thread t WHERE t.account_id = ?2 AND t.rowid IN "
                                      "(SELECT rowid FROM thread_search WHERE thread_search "
                                      "MATCH ?1) ORDER BY t.last_message_at_ms DESC LIMIT ?3",
                                  expression, account, wanted));
      while (TRY(sq(st.step()))) text_hits.push_back(TRY(hit_from(st, "text")));
    }
    std::sort(text_hits.begin(), text_hits.end(), newer_first);
    if (text_hits.size() > static_cast<std::size_t>(wanted)) text_hits.resize(wanted);
    for (auto& h : text_hits) {
      auto id = h.thread_id.text;
      hits.emplace(std::move(id), std::move(h));
    }
  }

  std::vector<std::string> lowered_terms;
  for (const auto& t : terms) lowered_terms.push_back(core::unicode_lower(t));
  std::map<std::string, std::vector<std::string>> names;  // by thread id
  {
    // LIKE only narrows the rows down; the terms decide below. An empty list has no
    // elements anyway; saying so lets an index of the messages that carry attachments
    // answer without reading every message row, bodies included.
    auto st =
        TRY(prepare_bound(conn,
                          "SELECT m.thread_id, json_extract(j.value, '$.filename') FROM message m, "
                          "json_each(m.attach_json) j WHERE (?1 IS NULL OR m.account_id = ?1) AND "
                          "m.attach_json <> '[]' AND json_extract(j.value, '$.filename') LIKE "
                          "'%' || ?2 || '%' LIMIT ?3",
                          account_id, terms.at(0), saturating_budget(limit)));
    while (TRY(sq(st.step()))) {
      auto filename = st.column_text(1);
      if (!filename) continue;
      const auto lowered = core::unicode_lower(*filename);
      const bool all = std::all_of(lowered_terms.begin(), lowered_terms.end(), [&](const auto& t) {
        return lowered.find(t) != std::string::npos;
      });
      if (!all) continue;
      auto& list = names[TRY(sq(st.get_text(0)))];
      if (std::find(list.begin(), list.end(), *filename) == list.end()) {
        list.push_back(std::move(*filename));
      }
    }
  }

  for (auto& [thread_id, list] : names) {
    if (auto it = hits.find(thread_id); it != hits.end()) {
      it->second.matched.emplace_back("attachment_name");
      it->second.attachment_names = std::move(list);
      continue;
    }
    auto st = TRY(prepare_bound(
        conn, "SELECT " + std::string(kHitColumns) + " FROM thread WHERE thread_id = ?1",
        thread_id));
    if (!TRY(sq(st.step()))) continue;
    auto h = TRY(hit_from(st, "attachment_name"));
    h.attachment_names = std::move(list);
    hits.emplace(thread_id, std::move(h));
  }

  SearchRun run;
  run.hits.reserve(hits.size());
  for (auto& [_, h] : hits) run.hits.push_back(std::move(h));
  std::sort(run.hits.begin(), run.hits.end(), newer_first);
  if (run.hits.size() > limit) {
    run.more = true;
    run.hits.resize(limit);
  }
  return run;
}

}  // namespace orlin::store
