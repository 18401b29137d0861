#include "store/mail_rebuild.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_set>

#include "core/provider/headers.h"
#include "core/text.h"
#include "store/counts.h"
#include "store/stmt_cache.h"

namespace orlin::store {

namespace {

// Length of the UTF-8 character at the start of `s` (1 for a stray byte).
std::size_t char_len(std::string_view s) {
  auto c = static_cast<unsigned char>(s.front());
  std::size_t n = c < 0x80             ? 1
                  : (c & 0xE0) == 0xC0 ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 1;
  return std::min(n, s.size());
}

// The words of `s` (maximal runs without white space) joined by one space.
std::string join_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_word = false;
  while (!s.empty()) {
    if (auto n = core::white_space_len_at_front(s)) {
      in_word = false;
      s.remove_prefix(n);
      continue;
    }
    if (!in_word && !out.empty()) out.push_back(' ');
    in_word = true;
    auto n = char_len(s);
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// The words of `text` (split at Unicode white space) joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto n = core::white_space_len_at_front(text.substr(i))) {
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// What a '>' outside a tag stands for when tags are dropped: itself, or a word separator.
enum class GreaterThan { EndsATag, AlwaysSeparates };

// HTML without its tags, a space where each tag ended.
std::string drop_html_tags(std::string_view html, GreaterThan gt) {
  std::string kept;
  kept.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && (in_tag || gt == GreaterThan::AlwaysSeparates)) {
      kept.push_back(' ');
      in_tag = false;
    } else if (!in_tag) {
      kept.push_back(c);
    }
  }
  return kept;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

StoreError sql(const SqliteError& e) { return store_error_from(e); }

int role_rank(const core::FolderRole& r) {
  using K = core::FolderRole::Kind;
  switch (r.kind()) {
    case K::Inbox:
      return 0;
    case K::Sent:
      return 1;
    case K::Drafts:
      return 2;
    case K::Archive:
      return 3;
    case K::All:
      return 4;
    case K::Spam:
      return 5;
    case K::Trash:
      return 6;
    case K::Custom:
      return 7;
  }
  return 7;
}

// Statements bound and stepped to completion; the first failure is returned converted.
// These run for every thread and message write: they come from the connection's statement
// cache.
template <class... Args>
Result<void, StoreError> run(Connection& conn, std::string_view sql_text, const Args&... args) {
  auto st = cached_statement(conn, sql_text);
  if (!st) return fail(sql(st.error()));
  int i = 0;
  SqlResult<void> ok;
  ((ok = ok ? (*st)->bind(++i, args) : ok), ...);
  if (!ok) return fail(sql(ok.error()));
  while (true) {
    auto r = (*st)->step();
    if (!r) return fail(sql(r.error()));
    if (!*r) return {};
  }
}

std::string corrupt_column(std::string_view what, std::string_view id, std::string_view column,
                           const core::json::Error& e) {
  return std::string(what) + " " + std::string(id) + ": unparseable " + std::string(column) + ": " +
         e.text();
}

}  // namespace

// ---- shared helpers ----

std::string normalize_address(std::string_view email) {
  return core::ascii_lower(core::trim_white_space(email));
}

Result<core::EmailAddress, core::json::Error> read_stored_address(const core::json::Value& v) {
  if (const auto* s = v.as_string()) return core::EmailAddress{std::nullopt, *s};
  return core::read_email_address(v);
}

Result<std::vector<core::EmailAddress>, core::json::Error> read_stored_addresses(
    const core::json::Value& v) {
  return core::json::read_seq<core::EmailAddress>(v, read_stored_address);
}

// ---- folder keys and membership ----

std::string folder_role_key(const core::FolderRole& role) {
  using K = core::FolderRole::Kind;
  switch (role.kind()) {
    case K::Inbox:
      return "inbox";
    case K::Sent:
      return "sent";
    case K::Drafts:
      return "drafts";
    case K::Spam:
      return "spam";
    case K::Trash:
      return "trash";
    case K::Archive:
      return "archive";
    case K::All:
      return "all";
    case K::Custom:
      return role.name();
  }
  return {};
}

std::string primary_folder_of(const std::vector<core::FolderRole>& roles) {
  if (roles.empty()) return "inbox";
  const core::FolderRole* best = &roles.front();
  for (const auto& r : roles) {
    if (role_rank(r) < role_rank(*best)) best = &r;
  }
  return folder_role_key(*best);
}

std::vector<std::string> membership_folders(std::string_view thread_id,
                                            const std::vector<core::FolderRole>& roles,
                                            std::string_view primary_folder) {
  std::vector<std::string> keys;
  keys.reserve(roles.size());
  for (const auto& r : roles) keys.push_back(folder_role_key(r));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return {std::string(primary_folder)};
  if (starts_with(thread_id, "gml/")) {
    // Gmail's label views leave out trashed and spam mail; Trash wins over Spam.
    if (std::binary_search(keys.begin(), keys.end(), "trash")) return {"trash"};
    if (std::binary_search(keys.begin(), keys.end(), "spam")) return {"spam"};
  }
  return keys;
}

std::optional<std::string> overlay_primary(std::string_view thread_id,
                                           const std::vector<std::string>& folders) {
  if (starts_with(thread_id, "gml/") && folders.size() == 1 &&
      (folders[0] == "trash" || folders[0] == "spam")) {
    return folders[0];
  }
  return std::nullopt;
}

Result<void, StoreError> write_membership_tx(Connection& conn, std::string_view account_id,
                                             std::string_view thread_id,
                                             const std::vector<std::string>& folders,
                                             std::int64_t last_message_at_ms) {
  std::size_t stored_rows = 0;
  {
    auto st = cached_statement(
        conn,
        "SELECT account_id, folder, last_message_at_ms FROM thread_label WHERE thread_id = ?1 "
        "ORDER BY folder ASC");
    if (!st) return fail(sql(st.error()));
    if (auto b = (*st)->bind(1, thread_id); !b) return fail(sql(b.error()));
    std::size_t i = 0;
    bool same = true;
    while (true) {
      auto r = (*st)->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) break;
      if (i >= folders.size() || (*st)->column_text(0).value_or("") != account_id ||
          (*st)->column_text(1).value_or("") != folders[i] ||
          (*st)->column_int64(2) != last_message_at_ms) {
        same = false;
      }
      ++i;
    }
    if (same && i == folders.size()) return {};
    stored_rows = i;
  }
  // A thread new to the store has no rows to delete.
  if (stored_rows > 0) TRY(run(conn, "DELETE FROM thread_label WHERE thread_id = ?1", thread_id));
  for (const auto& f : folders) {
    TRY(run(conn,
            "INSERT OR IGNORE INTO thread_label(account_id, folder, thread_id, last_message_at_ms) "
            "VALUES (?1, ?2, ?3, ?4)",
            account_id, std::string_view(f), thread_id, last_message_at_ms));
  }
  return {};
}

Result<std::optional<CountFacet>, StoreError> prior_count_facet(Connection& conn,
                                                                std::string_view thread_id) {
  CountFacet facet;
  {
    auto st =
        cached_statement(conn, "SELECT account_id, unread_count FROM thread WHERE thread_id = ?1");
    if (!st) return fail(sql(st.error()));
    if (auto b = (*st)->bind(1, thread_id); !b) return fail(sql(b.error()));
    auto r = (*st)->step();
    if (!r) return fail(sql(r.error()));
    if (!*r) return std::optional<CountFacet>{};
    auto account = (*st)->get_text(0);
    auto unread = account ? (*st)->get_int64(1) : SqlResult<std::int64_t>(fail(account.error()));
    if (!unread) return fail(sql(unread.error()));
    facet.account_id = std::move(*account);
    facet.unread = *unread > 0;
  }
  auto st = cached_statement(
      conn, "SELECT folder FROM thread_label WHERE thread_id = ?1 ORDER BY folder ASC");
  if (!st) return fail(sql(st.error()));
  if (auto b = (*st)->bind(1, thread_id); !b) return fail(sql(b.error()));
  while (true) {
    auto r = (*st)->step();
    if (!r) return fail(sql(r.error()));
    if (!*r) break;
    facet.folders.push_back((*st)->column_text(0).value_or(""));
  }
  return std::optional<CountFacet>(std::move(facet));
}

Result<void, StoreError> apply_count_transition(Connection& conn,
                                                const std::optional<CountFacet>& before,
                                                const CountFacet& after) {
  std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::int64_t>> deltas;
  if (before) {
    for (const auto& f : before->folders) {
      auto& d = deltas[{before->account_id, f}];
      d.first -= 1;
      d.second -= before->unread ? 1 : 0;
    }
  }
  for (const auto& f : after.folders) {
    auto& d = deltas[{after.account_id, f}];
    d.first += 1;
    d.second += after.unread ? 1 : 0;
  }
  for (const auto& [key, d] : deltas) {
    if (d.first == 0 && d.second == 0) continue;
    TRY(run(conn,
            "INSERT INTO thread_counts(account_id, folder, total, unread) VALUES (?1, ?2, "
            "MAX(?3, 0), MAX(?4, 0)) ON CONFLICT(account_id, folder) DO UPDATE SET total  = "
            "MAX(total  + ?3, 0), unread = MAX(unread + ?4, 0)",
            std::string_view(key.first), std::string_view(key.second), d.first, d.second));
  }
  return {};
}

Result<void, StoreError> rebuild_counts_tx(Connection& conn) {
  if (auto r = conn.exec("UPDATE thread_counts SET total = 0, unread = 0"); !r) {
    return fail(sql(r.error()));
  }
  if (auto r = conn.exec(
          "INSERT INTO thread_counts(account_id, folder, total, unread) SELECT tl.account_id, "
          "tl.folder, COUNT(*), SUM(CASE WHEN t.unread_count > 0 THEN 1 ELSE 0 END) FROM "
          "thread_label tl JOIN thread t ON t.thread_id = tl.thread_id GROUP BY tl.account_id, "
          "tl.folder ON CONFLICT(account_id, folder) DO UPDATE SET total = excluded.total, "
          "unread = excluded.unread");
      !r) {
    return fail(sql(r.error()));
  }
  return {};
}

// ---- full-text rows ----

std::string participants_text(const std::vector<core::EmailAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (a.display_name) {
      out += *a.display_name;
      out += ' ';
    }
    out += a.email;
    out += ' ';
  }
  std::string_view v = out;
  while (!v.empty()) {
    // Trailing white space: find the last character and check it.
    std::size_t start = v.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
    if (core::white_space_len_at_front(v.substr(start)) != v.size() - start) break;
    v.remove_suffix(v.size() - start);
  }
  out.resize(v.size());
  return out;
}

Result<std::vector<core::EmailAddress>, StoreError> parse_participants(
    std::string_view thread_id, std::string_view participants_json) {
  auto r = core::read_json_text(participants_json, read_stored_addresses);
  if (!r) {
    return fail(
        StoreError::corrupt(corrupt_column("thread", thread_id, "participants_json", r.error())));
  }
  return std::move(*r);
}

std::string strip_html_tags(std::string_view html) {
  return join_words(drop_html_tags(html, GreaterThan::EndsATag));
}

std::string html_to_words(std::string_view html) {
  // "x > y" must not glue its words.
  return collapse_white_space(drop_html_tags(html, GreaterThan::AlwaysSeparates));
}

void append_thread_body(std::string& body, const std::optional<std::string>& text,
                        const std::optional<std::string>& html) {
  if (text && !text->empty()) {
    if (!body.empty()) body.push_back(' ');
    body += *text;
  } else if (html && !html->empty()) {
    if (!body.empty()) body.push_back(' ');
    body += strip_html_tags(*html);
  }
}

Result<std::string, StoreError> stored_thread_body_tx(Connection& conn,
                                                      std::string_view thread_id) {
  auto st = cached_statement(
      conn,
      "SELECT body_text, body_html FROM message WHERE thread_id = ?1 ORDER BY date_ms ASC, "
      "message_id ASC");
  if (!st) return fail(sql(st.error()));
  if (auto b = (*st)->bind(1, thread_id); !b) return fail(sql(b.error()));
  std::string body;
  while (true) {
    auto r = (*st)->step();
    if (!r) return fail(sql(r.error()));
    if (!*r) break;
    append_thread_body(body, (*st)->column_text(0), (*st)->column_text(1));
  }
  return body;
}

Result<ThreadTextRows, StoreError> read_thread_text_rows_tx(Connection& conn,
                                                            std::string_view thread_id) {
  auto st = cached_statement(
      conn,
      "SELECT body_text, body_html, from_json, to_json, cc_json FROM message WHERE thread_id = "
      "?1 ORDER BY date_ms ASC, message_id ASC");
  if (!st) return fail(sql(st.error()));
  if (auto b = (*st)->bind(1, thread_id); !b) return fail(sql(b.error()));
  ThreadTextRows out;
  while (true) {
    auto r = (*st)->step();
    if (!r) return fail(sql(r.error()));
    if (!*r) break;
    append_thread_body(out.body, (*st)->column_text(0), (*st)->column_text(1));
    out.addresses.push_back({(*st)->column_text(2).value_or(""), (*st)->column_text(3).value_or(""),
                             (*st)->column_text(4).value_or("")});
  }
  return out;
}

namespace {

// The sender, To and Cc texts of a thread's row: the thread's participants and every
// stored sender, every To and every Cc address, each list without repeated addresses.
Result<std::array<std::string, 3>, StoreError> thread_address_texts(
    std::string_view thread_id, std::string_view participants_json,
    const std::vector<std::array<std::string, 3>>& rows) {
  std::vector<core::EmailAddress> senders, to, cc;
  auto parts = core::read_json_text(participants_json, read_stored_addresses);
  if (!parts) {
    return fail(StoreError::corrupt(
        corrupt_column("thread", thread_id, "participants_json", parts.error())));
  }
  senders = std::move(*parts);
  for (const auto& row : rows) {
    auto from = core::read_json_text(row[0], read_stored_address);
    if (!from) {
      return fail(StoreError::corrupt(
          corrupt_column("thread", thread_id, "message from_json", from.error())));
    }
    senders.push_back(std::move(*from));
    auto tos = core::read_json_text(row[1], read_stored_addresses);
    if (!tos) {
      return fail(
          StoreError::corrupt(corrupt_column("thread", thread_id, "message to_json", tos.error())));
    }
    to.insert(to.end(), tos->begin(), tos->end());
    auto ccs = core::read_json_text(row[2], read_stored_addresses);
    if (!ccs) {
      return fail(
          StoreError::corrupt(corrupt_column("thread", thread_id, "message cc_json", ccs.error())));
    }
    cc.insert(cc.end(), ccs->begin(), ccs->end());
  }
  auto dedup_text = [](const std::vector<core::EmailAddress>& list) {
    std::unordered_set<std::string> seen;
    std::vector<core::EmailAddress> kept;
    for (const auto& a : list) {
      if (seen.insert(normalize_address(a.email)).second) kept.push_back(a);
    }
    return participants_text(kept);
  };
  return std::array<std::string, 3>{dedup_text(senders), dedup_text(to), dedup_text(cc)};
}

Result<void, StoreError> write_fts_row(Connection& conn, std::int64_t rowid, const FtsDoc& doc,
                                       const std::array<std::string, 3>& addresses) {
  TRY(run(conn, "DELETE FROM thread_search WHERE rowid = ?1", rowid));
  TRY(run(conn,
          "INSERT INTO thread_search(rowid, subject, body, participants, from_addr, to_addr, "
          "cc_addr) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          rowid, std::string_view(doc.subject), std::string_view(doc.body),
          std::string_view(doc.participants), std::string_view(addresses[0]),
          std::string_view(addresses[1]), std::string_view(addresses[2])));
  return {};
}

}  // namespace

Result<void, StoreError> fts_replace_thread_row_tx(Connection& conn, std::int64_t rowid,
                                                   std::string_view thread_id,
                                                   std::string_view participants_json,
                                                   const ThreadTextRows& rows, const FtsDoc& doc) {
  auto addresses = TRY(thread_address_texts(thread_id, participants_json, rows.addresses));
  return write_fts_row(conn, rowid, doc, addresses);
}

Result<void, StoreError> fts_replace_at_rowid(Connection& conn, std::int64_t rowid,
                                              const FtsDoc& doc) {
  std::optional<std::string> thread_id;
  std::string participants_json;
  {
    auto st =
        cached_statement(conn, "SELECT thread_id, participants_json FROM thread WHERE rowid = ?1");
    if (!st) return fail(sql(st.error()));
    if (auto b = (*st)->bind(1, rowid); !b) return fail(sql(b.error()));
    auto r = (*st)->step();
    if (!r) return fail(sql(r.error()));
    if (*r) {
      thread_id = (*st)->column_text(0).value_or("");
      participants_json = (*st)->column_text(1).value_or("");
    }
  }
  std::array<std::string, 3> addresses;
  if (thread_id) {
    std::vector<std::array<std::string, 3>> rows;
    {
      auto st = cached_statement(
          conn,
          "SELECT from_json, to_json, cc_json FROM message WHERE thread_id = ?1 ORDER BY date_ms "
          "ASC, message_id ASC");
      if (!st) return fail(sql(st.error()));
      if (auto b = (*st)->bind(1, *thread_id); !b) return fail(sql(b.error()));
      while (true) {
        auto r = (*st)->step();
        if (!r) return fail(sql(r.error()));
        if (!*r) break;
        rows.push_back({(*st)->column_text(0).value_or(""), (*st)->column_text(1).value_or(""),
                        (*st)->column_text(2).value_or("")});
      }
    }
    addresses = TRY(thread_address_texts(*thread_id, participants_json, rows));
  }
  return write_fts_row(conn, rowid, doc, addresses);
}

// ---- messages ----

std::string normalized_body(const std::optional<std::string>& body) {
  if (!body) return {};
  return join_words(*body);
}

Result<void, StoreError> remove_messages_tx(Connection& conn, std::string_view account_id,
                                            const std::vector<std::string>& message_ids,
                                            EmptiedThreads* emptied) {
  std::map<std::string, ThreadLoss> tally;
  for (const auto& id : message_ids) {
    std::string thread_id;
    std::int64_t is_read = 0;
    {
      auto st = cached_statement(
          conn, "SELECT thread_id, is_read FROM message WHERE message_id = ?1 AND account_id = ?2");
      if (!st) return fail(sql(st.error()));
      auto b = (*st)->bind(1, std::string_view(id));
      if (b) b = (*st)->bind(2, account_id);
      if (!b) return fail(sql(b.error()));
      auto r = (*st)->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) continue;
      auto t = (*st)->get_text(0);
      auto read = t ? (*st)->get_int64(1) : SqlResult<std::int64_t>(fail(t.error()));
      if (!read) return fail(sql(read.error()));
      thread_id = std::move(*t);
      is_read = *read;
    }
    TRY(run(conn, "DELETE FROM message WHERE message_id = ?1 AND account_id = ?2",
            std::string_view(id), account_id));
    auto& t = tally[thread_id];
    t.lost += 1;
    if (is_read == 0) t.lost_unread += 1;
  }
  return settle_thread_losses_tx(conn, tally, emptied);
}

Result<void, StoreError> settle_thread_losses_tx(Connection& conn,
                                                 const std::map<std::string, ThreadLoss>& losses,
                                                 EmptiedThreads* emptied) {
  for (const auto& [thread_id, t] : losses) {
    std::int64_t rowid = 0, message_count = 0, unread_count = 0;
    std::optional<std::string> subject;
    std::string participants_json;
    {
      auto st = cached_statement(
          conn,
          "SELECT rowid, message_count, unread_count, subject, participants_json FROM thread "
          "WHERE thread_id = ?1");
      if (!st) return fail(sql(st.error()));
      if (auto b = (*st)->bind(1, std::string_view(thread_id)); !b) return fail(sql(b.error()));
      auto r = (*st)->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) continue;
      rowid = (*st)->column_int64(0);
      message_count = (*st)->column_int64(1);
      unread_count = (*st)->column_int64(2);
      subject = (*st)->column_text(3);
      participants_json = (*st)->column_text(4).value_or("");
    }
    const auto [stored, stored_unread] = TRY(stored_counts_tx(conn, thread_id));
    const std::int64_t new_count = std::max({message_count - t.lost, stored, std::int64_t{0}});
    const std::int64_t new_unread =
        std::max({unread_count - t.lost_unread, stored_unread, std::int64_t{0}});
    auto prior = TRY(prior_count_facet(conn, thread_id));
    // A thread with no message left, stored or counted, is not kept as an empty row that
    // the host would list and could not open.
    if (emptied && new_count == 0 && stored == 0 &&
        !(emptied->keep && emptied->keep->contains(thread_id))) {
      TRY(run(conn, "DELETE FROM thread_search WHERE rowid = ?1", rowid));
      TRY(run(conn, "DELETE FROM thread_label WHERE thread_id = ?1", std::string_view(thread_id)));
      TRY(run(conn, "DELETE FROM thread WHERE thread_id = ?1", std::string_view(thread_id)));
      if (prior) TRY(subtract_count_facet(conn, *prior));
      emptied->removed.push_back(thread_id);
      continue;
    }
    TRY(run(conn, "UPDATE thread SET message_count = ?2, unread_count = ?3 WHERE thread_id = ?1",
            std::string_view(thread_id), new_count, new_unread));
    if (prior) {
      CountFacet next = *prior;
      next.unread = new_unread > 0;
      TRY(apply_count_transition(conn, prior, next));
    }
    auto participants = TRY(parse_participants(thread_id, participants_json));
    FtsDoc doc{subject.value_or(""), TRY(stored_thread_body_tx(conn, thread_id)),
               participants_text(participants)};
    TRY(fts_replace_at_rowid(conn, rowid, doc));
  }
  return {};
}

Result<std::pair<std::uint64_t, std::vector<std::string>>, StoreError> purge_healed_siblings_tx(
    Connection& conn, std::string_view message_id) {
  using Out = std::pair<std::uint64_t, std::vector<std::string>>;
  std::string account_id, from_json;
  std::optional<std::string> subject;
  {
    auto st = conn.prepare(
        "SELECT account_id, from_json, subject, body_html FROM message WHERE message_id = ?1");
    if (!st) return fail(sql(st.error()));
    if (auto b = st->bind(1, message_id); !b) return fail(sql(b.error()));
    auto r = st->step();
    if (!r) return fail(sql(r.error()));
    if (!*r || st->column_is_null(3)) return Out{};
    account_id = st->column_text(0).value_or("");
    from_json = st->column_text(1).value_or("");
    subject = st->column_text(2);
  }
  auto from = core::read_json_text(from_json, read_stored_address);
  if (!from) {
    return fail(StoreError::corrupt("message " + std::string(message_id) +
                                    " from_json: " + from.error().text()));
  }
  const std::string sender = normalize_address(from->email);
  const std::string subject_text = subject.value_or("");
  const std::string_view subj = core::trim_white_space(subject_text);

  std::vector<std::string> removal;
  std::vector<std::string> threads;
  {
    auto st = cached_statement(
        conn,
        "SELECT message_id, thread_id, from_json, subject FROM message WHERE message_id >= ?1 "
        "AND message_id < ?2 AND account_id = ?3");
    if (!st) return fail(sql(st.error()));
    const std::string lo = std::string(message_id) + "~sib-";
    const std::string hi = std::string(message_id) + "~sib.";
    auto b = (*st)->bind(1, std::string_view(lo));
    if (b) b = (*st)->bind(2, std::string_view(hi));
    if (b) b = (*st)->bind(3, std::string_view(account_id));
    if (!b) return fail(sql(b.error()));
    while (true) {
      auto r = (*st)->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) break;
      std::string copy_id = (*st)->column_text(0).value_or("");
      std::string copy_thread = (*st)->column_text(1).value_or("");
      auto copy_from =
          core::read_json_text((*st)->column_text(2).value_or(""), read_stored_address);
      if (!copy_from) {
        return fail(
            StoreError::corrupt("message " + copy_id + " from_json: " + copy_from.error().text()));
      }
      auto copy_subject = (*st)->column_text(3).value_or("");
      if (normalize_address(copy_from->email) == sender &&
          core::trim_white_space(copy_subject) == subj) {
        removal.push_back(std::move(copy_id));
        if (std::find(threads.begin(), threads.end(), copy_thread) == threads.end()) {
          threads.push_back(std::move(copy_thread));
        }
      }
    }
  }
  if (removal.empty()) return Out{};
  TRY(remove_messages_tx(conn, account_id, removal));
  return Out{removal.size(), std::move(threads)};
}

}  // namespace orlin::store
