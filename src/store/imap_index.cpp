#include "store/imap_index.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

}  // namespace

Result<std::vector<ImapIndexMailboxHead>, StoreError> imap_index_heads_on(
    Connection& conn, std::string_view account_id) {
  // The keys alone come from the primary key's index; only the first shard of each mailbox
  // is read.
  std::vector<std::pair<std::string, std::string>> firsts;  // (mailbox, shard key)
  {
    Statement st = TRY(sql::prepare(
        conn,
        "SELECT mailbox FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= ?2 AND "
        "mailbox < ?3 ORDER BY mailbox"));
    TRY(sql::bind_all(st, account_id, kImapIndexPrefix, key_range_end(kImapIndexPrefix)));
    // The first key of each mailbox in key order, as the full load takes its UIDVALIDITY.
    std::map<std::string, std::string> first_key;
    while (TRY(sql::step(st))) {
      std::string key = TRY(sql::text_col(st, 0));
      auto parsed = parse_imap_index_key(key);
      if (!parsed) return fail(StoreError::corrupt(key + ": malformed IMAP index key"));
      first_key.try_emplace(std::move(parsed->first), std::move(key));
    }
    for (auto& [mailbox, key] : first_key) firsts.emplace_back(mailbox, std::move(key));
  }
  std::vector<ImapIndexMailboxHead> out;
  out.reserve(firsts.size());
  for (auto& [mailbox, key] : firsts) {
    auto st = TRY(sql::cached(
        conn, "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
    TRY(sql::bind_all(*st, account_id, key));
    std::optional<std::uint32_t> validity;
    if (TRY(sql::step(*st))) validity = head_uid_validity(TRY(sql::text_col(*st, 0)));
    out.push_back(ImapIndexMailboxHead{std::move(mailbox), validity});
  }
  return out;
}

Result<void, StoreError> imap_index_apply_on(
    Connection& conn, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, ImapIndexEntry>>& upserted,
    const std::vector<std::uint32_t>& removed_uids) {
  return sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    // Only the shards this call writes are read, each by its key: a write into a large
    // mailbox costs what it changes, not the mailbox's whole index. A mailbox whose
    // UIDVALIDITY changed is cleared before the new one is written, so the other shards
    // share this call's UIDVALIDITY; the mailbox's first shard is read to make sure, and only
    // when it disagrees is every shard read and the outdated ones deleted.
    std::set<std::string> touched;
    for (std::uint32_t uid : removed_uids) touched.insert(imap_index_shard_key(mailbox, uid));
    for (const auto& [uid, entry] : upserted) touched.insert(imap_index_shard_key(mailbox, uid));
    std::map<std::string, ImapIndexShard> shards;
    std::vector<std::string> outdated;
    for (const auto& key : touched) {
      auto st = TRY(sql::cached(
          conn, "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
      TRY(sql::bind_all(*st, account_id, key));
      if (!TRY(sql::step(*st))) continue;
      ImapIndexShard shard = TRY(parse_imap_index_shard(key, TRY(sql::text_col(*st, 0))));
      if (shard.uid_validity != uid_validity) {
        outdated.push_back(key);
      } else {
        shards.emplace(key, std::move(shard));
      }
    }
    bool agrees = true;
    {
      const std::string prefix = std::string(kImapIndexPrefix) + std::string(mailbox) + "/";
      auto st = TRY(sql::cached(
          conn,
          "SELECT mailbox, cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND "
          "mailbox >= ?2 AND mailbox < ?3 ORDER BY mailbox"));
      TRY(sql::bind_all(*st, account_id, prefix, key_range_end(prefix)));
      while (TRY(sql::step(*st))) {
        const std::string key = TRY(sql::text_col(*st, 0));
        auto parsed = parse_imap_index_key(key);
        if (!parsed || parsed->first != mailbox) continue;  // a mailbox below this one
        if (touched.contains(key)) {  // already read above
          agrees = std::find(outdated.begin(), outdated.end(), key) == outdated.end();
          break;
        }
        auto first = parse_imap_index_shard(key, TRY(sql::text_col(*st, 1)));
        agrees = first && first->uid_validity == uid_validity;
        break;
      }
    }
    if (!agrees) {
      outdated.clear();
      TRY(for_each_imap_index_shard(
          conn, account_id, mailbox,
          [&](std::string key, ImapIndexShard shard) -> Result<void, StoreError> {
            if (shard.uid_validity != uid_validity) {
              shards.erase(key);
              outdated.push_back(std::move(key));
            }
            return {};
          }));
    }
    for (const auto& key : outdated) TRY(delete_row(conn, account_id, key));
    std::set<std::string> dirty;
    for (std::uint32_t uid : removed_uids) {
      const std::string key = imap_index_shard_key(mailbox, uid);
      auto it = shards.find(key);
      if (it != shards.end() && it->second.entries.erase(uid) > 0) dirty.insert(key);
    }
    for (const auto& [uid, entry] : upserted) {
      const std::string key = imap_index_shard_key(mailbox, uid);
      auto [it, fresh] = shards.try_emplace(key);
      if (fresh) it->second.uid_validity = uid_validity;
      it->second.entries[uid] = entry.value;
      dirty.insert(key);
    }
    for (const auto& key : dirty) {
      const ImapIndexShard& shard = shards.at(key);
      if (shard.entries.empty()) {
        TRY(delete_row(conn, account_id, key));
      } else {
        TRY(upsert_cursor_row(conn, account_id, key, write_imap_index_shard(shard)));
      }
    }
    return {};
  });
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
