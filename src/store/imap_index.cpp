#include "store/imap_index.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "core/json_fields.h"
#include "core/json_write.h"
#include "store/cursors.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

constexpr std::array<core::json::FieldSpec, 2> kShardFields{
    core::json::FieldSpec{"uid_validity", core::json::Presence::Required},
    core::json::FieldSpec{"entries", core::json::Presence::Required}};

std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Takes the entries out of `v` (its entries are left moved from) instead of copying them:
// a shard's entries are most of its tree.
Result<ImapIndexShard, core::json::Error> read_shard(core::json::Value& v) {
  ImapIndexShard shard;
  const core::json::Value* entries = nullptr;
  std::vector<std::uint32_t> uids;
  TRY(core::json::read_record(
      v, "struct ImapIndexShardJson", kShardFields,
      [&](std::size_t index, const core::json::Value& value) -> Result<void, core::json::Error> {
        if (index == 0) {
          shard.uid_validity = TRY(core::json::read_u32(value));
          return {};
        }
        const auto* members = value.as_object();
        if (!members) return fail(core::json::invalid_type(value, "a map"));
        uids.clear();
        uids.reserve(members->size());
        for (const auto& m : *members) {
          auto uid = parse_u32_decimal(m.key);
          if (!uid) {
            return fail(core::json::invalid_value_desc(core::json::quote_debug(m.key),
                                                       "a u32 UID as a decimal key"));
          }
          uids.push_back(*uid);
        }
        entries = &value;
        return {};
      }));
  // The record reader hands out read-only views into `v`, which this function may change.
  auto& members = std::get<core::json::Value::Object>(const_cast<core::json::Value*>(entries)->v);
  for (std::size_t i = 0; i < members.size(); ++i) {
    shard.entries.insert_or_assign(uids[i], std::move(members[i].value));
  }
  return shard;
}

// A shard's text taken apart without building its tree (see take_shard_text).
struct ShardText {
  std::string_view text;  // as stored, held by the caller; `entries` may view into it
  std::uint32_t uid_validity = 0;
  std::map<std::uint32_t, std::string_view> entries;
  std::deque<std::string> written;  // entry texts made by this write; never moved
};

// Entries of the shards this store writes nest three or four deep; deeper text is left to
// the parser, whose own limit is larger.
constexpr int kScanDepthLimit = 32;

// Strict UTF-8 (RFC 3629 §4): no overlongs, no surrogates, nothing past U+10FFFF.
bool scan_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c == 0xE0) {
      len = cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    } else if (c == 0xED) {
      len = cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xE1 && c <= 0xEF) {
      len = cont(i + 1) && cont(i + 2) ? 3 : 0;
    } else if (c == 0xF0) {
      len = cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    } else if (c == 0xF4) {
      len = cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The TEXT value of column `col` where SQLite holds it, valid until `st` steps, resets or is
// finalised and only while no other statement writes: a shard is a few hundred KB, and a
// rewrite that copied it out before copying it into the new text paid for both.
Result<std::string_view, StoreError> text_view_col(const Statement& st, int col) {
  if (sqlite3_column_type(st.raw(), col) != SQLITE_TEXT) {
    auto typed = sql::text_col(st, col);  // fails with the typed reader's own text
    if (!typed) return fail(std::move(typed).error());
  }
  const auto* p = sqlite3_column_text(st.raw(), col);
  const int n = sqlite3_column_bytes(st.raw(), col);
  if (p == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scanners below step over one JSON token or value at s[i] and say whether it is one the
// parser reads the same way; they vouch only for plain text (no whitespace, integers of up
// to 18 digits, no escaped surrogates), and a false sends the whole shard to the parser.
bool scan_string(std::string_view s, std::size_t& i) {
  const std::size_t start = ++i;
  bool ascii = true;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      const bool ok = ascii || scan_utf8(s.substr(start, i - start));
      ++i;
      return ok;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) ascii = false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    if (e == 'u') {
      if (i + 5 >= s.size()) return false;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!hex_digit(s[k])) return false;
      }
      // An escaped surrogate must pair with the next escape: the parser judges that.
      const char h = s[i + 2];
      if ((h == 'd' || h == 'D') &&
          std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
        return false;
      }
      i += 6;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

bool scan_value(std::string_view s, std::size_t& i, int depth) {
  if (i >= s.size() || depth > kScanDepthLimit) return false;
  const char c = s[i];
  if (c == '"') return scan_string(s, i);
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    ++i;
    if (i < s.size() && s[i] == close) {
      ++i;
      return true;
    }
    for (;;) {
      if (c == '{') {
        if (i >= s.size() || s[i] != '"' || !scan_string(s, i)) return false;
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!scan_value(s, i, depth + 1) || i >= s.size()) return false;
      if (s[i] == close) {
        ++i;
        return true;
      }
      if (s[i] != ',') return false;
      ++i;
    }
  }
  for (std::string_view word : {"true", "false", "null"}) {
    if (s.substr(i).starts_with(word)) {
      i += word.size();
      return true;
    }
  }
  if (c == '-') ++i;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t n = i - digits;
  if (n == 0 || n > 18 || (n > 1 && s[digits] == '0')) return false;
  // A fraction or an exponent is read as a double, whose text the parser may change.
  return i >= s.size() || (s[i] != '.' && s[i] != 'e' && s[i] != 'E');
}

// Takes apart a shard laid out as write_imap_index_shard writes it, with every entry plain
// text the scanners vouch for; false for anything else.
bool scan_shard(ShardText& out) {
  const std::string_view s = out.text;
  constexpr std::string_view kHead = R"({"uid_validity":)";
  constexpr std::string_view kEntries = R"(,"entries":{)";
  if (!s.starts_with(kHead)) return false;
  std::size_t i = kHead.size();
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits || (i - digits > 1 && s[digits] == '0')) return false;
  const auto validity = parse_u32_decimal(s.substr(digits, i - digits));
  if (!validity || !s.substr(i).starts_with(kEntries)) return false;
  out.uid_validity = *validity;
  i += kEntries.size();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= s.size() || s[i] != '"') return false;
      const std::size_t key = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      const auto uid = parse_u32_decimal(s.substr(key, i - key));
      if (!uid || i + 1 >= s.size() || s[i] != '"' || s[i + 1] != ':') return false;
      i += 2;
      const std::size_t value = i;
      if (!scan_value(s, i, 3) || i >= s.size()) return false;
      // A UID given twice keeps its last entry, as the parsed shard does.
      out.entries.insert_or_assign(*uid, s.substr(value, i - value));
      if (s[i] == '}') {
        ++i;
        break;
      }
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return s.substr(i) == "}";
}

// Fills `out` from `out.text`: by the scan when it can vouch for the text, else by the
// parser, whose error (Corrupt, as parse_imap_index_shard words it) fails the call. A
// rewrite costs then what it copies, not a tree of every entry of the shard.
Result<void, StoreError> take_shard_text(std::string_view key, ShardText& out) {
  if (scan_shard(out)) return {};
  out.entries.clear();
  ImapIndexShard shard = TRY(parse_imap_index_shard(key, out.text));
  out.uid_validity = shard.uid_validity;
  for (const auto& [uid, entry] : shard.entries) {
    out.entries.insert_or_assign(uid, out.written.emplace_back(core::json::to_text(entry)));
  }
  return {};
}

// What write_imap_index_shard writes for the same entries.
std::string write_shard_text(const ShardText& shard) {
  std::size_t size = 64;
  for (const auto& [uid, text] : shard.entries) size += text.size() + 14;
  std::string out;
  out.reserve(size);
  out += R"({"uid_validity":)";
  out += std::to_string(shard.uid_validity);
  out += R"(,"entries":{)";
  bool first = true;
  for (const auto& [uid, text] : shard.entries) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(uid);
    out += "\":";
    out += text;
  }
  out += "}}";
  return out;
}

Result<void, StoreError> delete_row(Connection& conn, std::string_view account_id,
                                    std::string_view key) {
  return sql::run(conn, "DELETE FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2",
                  account_id, key);
}

}  // namespace

std::string key_range_end(std::string_view prefix) {
  return std::string(prefix) + "\xF4\x8F\xBF\xBF";
}

std::string imap_index_shard_key(std::string_view mailbox, std::uint32_t uid) {
  return std::string(kImapIndexPrefix) + std::string(mailbox) + "/" +
         std::to_string(uid >> kImapIndexShardBits);
}

std::optional<std::pair<std::string, std::uint32_t>> parse_imap_index_key(std::string_view key) {
  if (!key.starts_with(kImapIndexPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kImapIndexPrefix.size());
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto shard = parse_u32_decimal(rest.substr(slash + 1));
  if (!shard) return std::nullopt;
  return std::pair<std::string, std::uint32_t>(std::string(rest.substr(0, slash)), *shard);
}

Result<ImapIndexShard, StoreError> parse_imap_index_shard(std::string_view key,
                                                          std::string_view text) {
  auto parsed = core::json::parse(text);
  auto r = parsed ? read_shard(*parsed)
                  : Result<ImapIndexShard, core::json::Error>(fail(std::move(parsed).error()));
  if (!r) {
    return fail(StoreError::corrupt(std::string(key) +
                                    ": unparseable IMAP index shard: " + r.error().text()));
  }
  return std::move(*r);
}

std::string write_imap_index_shard(const ImapIndexShard& shard) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("uid_validity", shard.uid_validity).key("entries").begin_object();
  for (const auto& [uid, entry] : shard.entries) w.key(std::to_string(uid)).value(entry);
  w.end_object().end_object();
  return out;
}

namespace {

// Hands each shard of the mailbox, in key order, to `visit` as soon as it is parsed; the
// first failure (of the store, a shard's text or `visit`) ends the walk.
template <class Visit>
Result<void, StoreError> for_each_imap_index_shard(Connection& conn, std::string_view account_id,
                                                   std::string_view mailbox, Visit&& visit) {
  const std::string prefix = std::string(kImapIndexPrefix) + std::string(mailbox) + "/";
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT mailbox, cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= "
      "?2 AND mailbox < ?3 ORDER BY mailbox"));
  TRY(sql::bind_all(st, account_id, prefix, key_range_end(prefix)));
  while (TRY(sql::step(st))) {
    std::string key = TRY(sql::text_col(st, 0));
    auto parsed = parse_imap_index_key(key);
    if (!parsed || parsed->first != mailbox) continue;
    ImapIndexShard shard;
    {
      const std::string text = TRY(sql::text_col(st, 1));
      shard = TRY(parse_imap_index_shard(key, text));
    }
    TRY(visit(std::move(key), std::move(shard)));
  }
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, ImapIndexShard>>, StoreError> load_imap_index_shards(
    Connection& conn, std::string_view account_id, std::string_view mailbox) {
  std::vector<std::pair<std::string, ImapIndexShard>> out;
  TRY(for_each_imap_index_shard(
      conn, account_id, mailbox,
      [&](std::string key, ImapIndexShard shard) -> Result<void, StoreError> {
        out.emplace_back(std::move(key), std::move(shard));
        return {};
      }));
  return out;
}

namespace {

// The run a damaged mailbox ends with (see ImapIndexPage).
ImapIndexMailbox damage_run(std::string mailbox, std::string problem) {
  ImapIndexMailbox run{std::move(mailbox), 0, {}};
  run.entries.emplace_back(0, ImapIndexEntry{core::json::Value(std::move(problem))});
  return run;
}

bool is_damage_run(const ImapIndexMailbox& run) {
  return run.uid_validity == 0 && run.entries.size() == 1 && run.entries[0].first == 0 &&
         run.entries[0].second.value.as_string() != nullptr;
}

}  // namespace

Result<void, StoreError> ImapIndexLoader::read_keys(Connection& conn) {
  // The keys alone come from the primary key's index. They sort as text (shard 10 before
  // shard 2, and "INBOX/Sub" among the shards of "INBOX"), so they are put in reading order
  // here: by mailbox, then by shard number, keeping key order between two keys of one
  // number ("7" and "+7").
  struct Found {
    std::string mailbox;
    std::uint32_t number = 0;
    std::string key;
  };
  std::vector<Found> found;
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT mailbox FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= ?2 AND "
      "mailbox < ?3 ORDER BY mailbox"));
  TRY(sql::bind_all(st, account_id_, kImapIndexPrefix, key_range_end(kImapIndexPrefix)));
  while (TRY(sql::step(st))) {
    std::string key = TRY(sql::text_col(st, 0));
    auto parsed = parse_imap_index_key(key);
    if (!parsed) return fail(StoreError::corrupt(key + ": malformed IMAP index key"));
    found.push_back(Found{std::move(parsed->first), parsed->second, std::move(key)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.mailbox, a.number) < std::tie(b.mailbox, b.number);
  });
  std::vector<Shard> shards;
  shards.reserve(found.size());
  for (auto& f : found) shards.push_back(Shard{std::move(f.mailbox), std::move(f.key)});
  shards_ = std::move(shards);
  return {};
}

Result<ImapIndexPage, StoreError> ImapIndexLoader::read_more(Connection& conn,
                                                             std::uint64_t max_shards) {
  if (!shards_) TRY(read_keys(conn));
  ImapIndexPage page;
  std::uint64_t read = 0;
  for (; next_ < shards_->size() && read < max_shards; ++next_) {
    const Shard& at = (*shards_)[next_];
    if (at.mailbox != mailbox_ || next_ == 0) {
      mailbox_ = at.mailbox;
      uid_validity_.reset();
      damaged_ = false;
    } else if (damaged_) {
      continue;
    }
    auto st = TRY(sql::cached(
        conn, "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
    TRY(sql::bind_all(*st, account_id_, at.key));
    if (!TRY(sql::step(*st))) continue;
    ++read;
    auto shard = parse_imap_index_shard(at.key, TRY(sql::text_col(*st, 0)));
    std::optional<std::string> problem;
    if (!shard) {
      problem = shard.error().text;
    } else if (uid_validity_ && *uid_validity_ != shard->uid_validity) {
      problem = at.key + ": IMAP index shards disagree on UIDVALIDITY (" +
                std::to_string(*uid_validity_) + " vs " + std::to_string(shard->uid_validity) + ")";
    }
    if (problem) {
      // One damaged shard costs the mailbox its index, never the account its sync: the
      // mailbox ends with a single entry no reader accepts, which makes the account clear
      // the mailbox's index and rebuild it from the server.
      damaged_ = true;
      page.runs.push_back(damage_run(at.mailbox, std::move(*problem)));
      continue;
    }
    uid_validity_ = shard->uid_validity;
    if (page.runs.empty() || page.runs.back().mailbox != at.mailbox) {
      page.runs.push_back(ImapIndexMailbox{at.mailbox, *uid_validity_, {}});
    }
    auto& entries = page.runs.back().entries;
    for (auto& [uid, entry] : shard->entries) {
      entries.emplace_back(uid, ImapIndexEntry{std::move(entry)});
    }
  }
  page.more = next_ < shards_->size();
  return page;
}

void append_imap_index_runs(std::vector<ImapIndexMailbox>& whole,
                            std::vector<ImapIndexMailbox> runs) {
  for (auto& run : runs) {
    if (whole.empty() || whole.back().mailbox != run.mailbox || is_damage_run(run)) {
      if (!whole.empty() && whole.back().mailbox == run.mailbox) whole.pop_back();
      whole.push_back(std::move(run));
      continue;
    }
    auto& into = whole.back().entries;
    into.insert(into.end(), std::make_move_iterator(run.entries.begin()),
                std::make_move_iterator(run.entries.end()));
  }
}

Result<std::vector<ImapIndexMailbox>, StoreError> imap_index_load_on(Connection& conn,
                                                                     std::string_view account_id) {
  ImapIndexLoader loader{std::string(account_id)};
  std::vector<ImapIndexMailbox> whole;
  for (;;) {
    auto page = TRY(loader.read_more(conn, std::numeric_limits<std::uint64_t>::max()));
    append_imap_index_runs(whole, std::move(page.runs));
    if (!page.more) break;
  }
  // Entries come ascending by UID from any shard that holds only its own UIDs, as every
  // shard written here does; order the rest too, keeping reading order between two entries
  // of one UID.
  for (auto& m : whole) {
    std::stable_sort(m.entries.begin(), m.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return whole;
}

namespace {

// The UIDVALIDITY at the head of a shard's text as write_imap_index_shard lays it out
// ({"uid_validity":N,...}); none for any other opening.
std::optional<std::uint32_t> head_uid_validity(std::string_view text) {
  constexpr std::string_view kHead = R"({"uid_validity":)";
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  const auto end = text.find_first_not_of("0123456789");
  if (end == 0 || end == std::string_view::npos || text[end] != ',') return std::nullopt;
  return parse_u32_decimal(text.substr(0, end));
}

// The first bytes of the cursor text of row `rowid`, read through SQLite's incremental I/O,
// which reads no more of the row's overflow pages than those bytes; empty when the row
// cannot be read that way (the caller then reads the whole text).
std::string text_head(Connection& conn, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  std::string out;
  if (sqlite3_blob_open(conn.raw(), "main", "engine_sync_cursor", "cursor_json", rowid, 0,
                        &blob) == SQLITE_OK) {
    out.resize(static_cast<std::size_t>(std::min(sqlite3_blob_bytes(blob), 32)));
    if (sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), 0) != SQLITE_OK) {
      out.clear();
    }
  }
  sqlite3_blob_close(blob);
  return out;
}

}  // namespace

Result<std::vector<ImapIndexMailboxHead>, StoreError> imap_index_heads_on(
    Connection& conn, std::string_view account_id) {
  // The keys and rowids alone come from the primary key's index; of each mailbox's first
  // shard only the head is read, through SQLite's incremental I/O: its first 32 bytes hold
  // any UIDVALIDITY the whole text's head would give, and the whole first shards are
  // hundreds of KB each. A head that cannot be read so is unknown, as one that does not parse.
  std::map<std::string, std::int64_t> first_rowid;
  {
    Statement st = TRY(sql::prepare(
        conn,
        "SELECT mailbox, rowid FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= ?2 "
        "AND mailbox < ?3 ORDER BY mailbox"));
    TRY(sql::bind_all(st, account_id, kImapIndexPrefix, key_range_end(kImapIndexPrefix)));
    // The first key of each mailbox in key order, as the full load takes its UIDVALIDITY.
    while (TRY(sql::step(st))) {
      std::string key = TRY(sql::text_col(st, 0));
      auto parsed = parse_imap_index_key(key);
      if (!parsed) return fail(StoreError::corrupt(key + ": malformed IMAP index key"));
      first_rowid.try_emplace(std::move(parsed->first), TRY(sql::int64_col(st, 1)));
    }
  }
  std::vector<ImapIndexMailboxHead> out;
  out.reserve(first_rowid.size());
  for (auto& [mailbox, rowid] : first_rowid) {
    out.push_back(ImapIndexMailboxHead{mailbox, head_uid_validity(text_head(conn, rowid))});
  }
  return out;
}

Result<void, StoreError> imap_index_apply_on(
    Connection& conn, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, ImapIndexEntry>>& upserted,
    const std::vector<std::uint32_t>& removed_uids) {
  std::vector<std::pair<std::uint32_t, const core::json::Value*>> entries;
  entries.reserve(upserted.size());
  for (const auto& [uid, entry] : upserted) entries.emplace_back(uid, &entry.value);
  return sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    return imap_index_write_tx(conn, account_id, mailbox, uid_validity, entries, removed_uids);
  });
}

Result<void, StoreError> imap_index_write_tx(
    Connection& conn, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, const core::json::Value*>>& upserted,
    const std::vector<std::uint32_t>& removed_uids) {
  // Only the shards this call writes are read, each by its key and one after another: a
  // write into a large mailbox costs what it changes, not the mailbox's whole index, and
  // holds one shard at a time. Each is taken apart as text (take_shard_text), so the
  // entries the call leaves alone are copied back as they were, never parsed. A mailbox
  // whose UIDVALIDITY changed is cleared before the new one is written, so the other
  // shards share this call's UIDVALIDITY; the head of the mailbox's first shard tells, and
  // only when it disagrees is every shard read and the outdated ones deleted.
  struct Change {
    std::vector<std::uint32_t> removed;
    std::vector<const std::pair<std::uint32_t, const core::json::Value*>*> upserted;
  };
  std::map<std::string, Change> touched;
  for (std::uint32_t uid : removed_uids) {
    touched[imap_index_shard_key(mailbox, uid)].removed.push_back(uid);
  }
  for (const auto& up : upserted) {
    touched[imap_index_shard_key(mailbox, up.first)].upserted.push_back(&up);
  }
  const std::string prefix = std::string(kImapIndexPrefix) + std::string(mailbox) + "/";
  bool agrees = true;
  {
    // The first shard's key and rowid come from the primary key's index, and only the head
    // of its text is read: a write into a large mailbox touches its last shards, and reading
    // the whole first one (hundreds of KB) for its first bytes cost each write as much again.
    std::optional<std::pair<std::string, std::int64_t>> first;
    {
      auto st = TRY(sql::cached(
          conn,
          "SELECT mailbox, rowid FROM engine_sync_cursor WHERE account_id = ?1 AND "
          "mailbox >= ?2 AND mailbox < ?3 ORDER BY mailbox"));
      TRY(sql::bind_all(*st, account_id, prefix, key_range_end(prefix)));
      while (TRY(sql::step(*st))) {
        std::string key = TRY(sql::text_col(*st, 0));
        auto parsed = parse_imap_index_key(key);
        if (!parsed || parsed->first != mailbox) continue;  // a mailbox below this one
        first.emplace(std::move(key), TRY(sql::int64_col(*st, 1)));
        break;
      }
    }
    std::optional<std::uint32_t> head;
    if (first) head = head_uid_validity(text_head(conn, first->second));
    if (head) {
      agrees = *head == uid_validity;
    } else if (first) {
      auto st = TRY(sql::cached(
          conn,
          "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
      TRY(sql::bind_all(*st, account_id, first->first));
      if (TRY(sql::step(*st))) {
        const std::string_view text = TRY(text_view_col(*st, 0));
        if (touched.contains(first->first)) {
          // Read again below, where a shard that does not parse fails the call.
          ShardText shard;
          shard.text = text;
          TRY(take_shard_text(first->first, shard));
          agrees = shard.uid_validity == uid_validity;
        } else {
          auto parsed = parse_imap_index_shard(first->first, text);
          agrees = parsed && parsed->uid_validity == uid_validity;
        }
      }
    }
  }
  if (!agrees) {
    std::vector<std::string> outdated;
    TRY(for_each_imap_index_shard(
        conn, account_id, mailbox,
        [&](std::string key, ImapIndexShard shard) -> Result<void, StoreError> {
          if (shard.uid_validity != uid_validity) outdated.push_back(std::move(key));
          return {};
        }));
    for (const auto& key : outdated) TRY(delete_row(conn, account_id, key));
  }
  for (const auto& [key, change] : touched) {
    bool stored = false;
    bool outdated = false;
    std::optional<std::string> rewritten;  // none: the shard stays as it is
    {
      // The stored text is read in place and the new text built from it before the
      // statement resets at the end of this block; no other statement runs meanwhile.
      auto st = TRY(sql::cached(
          conn,
          "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
      TRY(sql::bind_all(*st, account_id, key));
      ShardText shard;
      if (TRY(sql::step(*st))) {
        shard.text = TRY(text_view_col(*st, 0));
        stored = true;
        TRY(take_shard_text(key, shard));
        if (shard.uid_validity != uid_validity) {
          // Outdated: its entries go, and what this call upserts starts it afresh.
          outdated = true;
          shard.entries.clear();
        }
      }
      bool dirty = false;
      for (std::uint32_t uid : change.removed) dirty = shard.entries.erase(uid) > 0 || dirty;
      for (const auto* up : change.upserted) {
        shard.entries.insert_or_assign(
            up->first, shard.written.emplace_back(core::json::to_text(*up->second)));
        dirty = true;
      }
      if (dirty) {
        shard.uid_validity = uid_validity;
        rewritten = shard.entries.empty() ? std::string() : write_shard_text(shard);
      }
    }
    if (outdated) TRY(delete_row(conn, account_id, key));
    if (!rewritten) continue;
    if (rewritten->empty()) {
      if (stored && !outdated) TRY(delete_row(conn, account_id, key));
    } else {
      TRY(upsert_cursor_row(conn, account_id, key, *rewritten));
    }
  }
  return {};
}

Result<void, StoreError> imap_index_clear_on(Connection& conn, std::string_view account_id,
                                             std::string_view mailbox) {
  // By key alone: a shard that does not parse is what a clear most often has to remove.
  return sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    const std::string prefix = std::string(kImapIndexPrefix) + std::string(mailbox) + "/";
    std::vector<std::string> doomed;
    {
      Statement st = TRY(sql::prepare(
          conn,
          "SELECT mailbox FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= ?2 AND "
          "mailbox < ?3 ORDER BY mailbox"));
      TRY(sql::bind_all(st, account_id, prefix, key_range_end(prefix)));
      while (TRY(sql::step(st))) {
        std::string key = TRY(sql::text_col(st, 0));
        auto parsed = parse_imap_index_key(key);
        if (parsed && parsed->first == mailbox) doomed.push_back(std::move(key));
      }
    }
    for (const auto& key : doomed) TRY(delete_row(conn, account_id, key));
    return {};
  });
}

}  // namespace orlin::store
