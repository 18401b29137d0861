#pragma once
// The persisted IMAP message index: per account and mailbox, one opaque JSON entry per UID
// under the mailbox's UIDVALIDITY, kept in shards of 1024 UIDs so that a change rewrites
// at most the shards it touches. Each shard is one row of `engine_sync_cursor` under the
// internal key "__imap_index/<mailbox>/<n>" (n = UID >> 10, decimal); its value is
// {"uid_validity":V,"entries":{"<uid>":<entry>,...}} with the UIDs ascending. The store
// never looks inside an entry.
//
// A mailbox name may contain "/": the shard number is always the text after the last
// "/", and the shards of "INBOX/Sub" (which fall inside the key range of "INBOX") are
// never touched by operations on "INBOX".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "store/db.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

inline constexpr std::uint32_t kImapIndexShardBits = 10;  // 1024 UIDs per shard

struct ImapIndexShard {
  std::uint32_t uid_validity = 0;
  std::map<std::uint32_t, core::json::Value> entries;
  bool operator==(const ImapIndexShard&) const = default;
};

std::string imap_index_shard_key(std::string_view mailbox, std::uint32_t uid);
// (mailbox, shard number) of a shard key; none for any other text.
std::optional<std::pair<std::string, std::uint32_t>> parse_imap_index_key(std::string_view key);
// Corrupt "<key>: unparseable IMAP index shard: ..." for a value that is not a shard.
Result<ImapIndexShard, StoreError> parse_imap_index_shard(std::string_view key,
                                                          std::string_view text);
std::string write_imap_index_shard(const ImapIndexShard& shard);

// The shard rows of one mailbox, ascending by key; rows of other mailboxes in the range
// and keys that do not parse are skipped.
Result<std::vector<std::pair<std::string, ImapIndexShard>>, StoreError> load_imap_index_shards(
    Connection& conn, std::string_view account_id, std::string_view mailbox);

// What one page of a paged load read: runs of entries, each of one mailbox. The mailboxes
// come ascending by name and each one's runs follow one another (across pages too), with
// the entries ascending by UID. A mailbox found damaged (its rules below) ends with a run of
// UIDVALIDITY 0 and one entry (UID 0) holding the problem's text as a JSON string, which
// stands for the whole mailbox: what its earlier runs gave is to be dropped, and none
// follows.
struct ImapIndexPage {
  std::vector<ImapIndexMailbox> runs;
  bool more = false;  // shards remain past this page
};

// Reads an account's stored index a few shards at a time, so that loading a large one can be
// many short store jobs, between which other jobs run, and so that the reader can take each
// page in before the next is read instead of holding the whole stored form. Put together
// (append_imap_index_runs), the pages give exactly what imap_index_load_on gives. Nothing may
// write the account's index between the pages.
class ImapIndexLoader {
 public:
  explicit ImapIndexLoader(std::string account_id) : account_id_(std::move(account_id)) {}
  // Reads up to `max_shards` more shard rows, mailbox after mailbox and each mailbox's shards
  // in UID order. The first call reads every shard key (not the values): a malformed key
  // fails it. After a page that says no more, further calls give empty pages.
  Result<ImapIndexPage, StoreError> read_more(Connection& conn, std::uint64_t max_shards);

 private:
  struct Shard {
    std::string mailbox;
    std::string key;
  };
  Result<void, StoreError> read_keys(Connection& conn);

  std::string account_id_;
  std::optional<std::vector<Shard>> shards_;  // every shard to read, in reading order
  std::size_t next_ = 0;
  // The mailbox of the last shard read, and the UIDVALIDITY of its shards so far; damaged:
  // its remaining shards are skipped unread.
  std::string mailbox_;
  std::optional<std::uint32_t> uid_validity_;
  bool damaged_ = false;
};

// Adds a page's runs to what the earlier pages gave (a run continuing the last mailbox is
// appended to it; a damaged mailbox's run replaces it).
void append_imap_index_runs(std::vector<ImapIndexMailbox>& whole,
                            std::vector<ImapIndexMailbox> runs);

// Every mailbox of the account, ascending by name, entries ascending by UID. A malformed
// key fails the call (Corrupt); a mailbox with a shard that does not parse, or with shards
// that disagree on UIDVALIDITY, comes back as UIDVALIDITY 0 and one entry (UID 0) holding
// the problem's text as a JSON string, which no index reader accepts.
Result<std::vector<ImapIndexMailbox>, StoreError> imap_index_load_on(Connection& conn,
                                                                     std::string_view account_id);
// The mailboxes of the account with a stored index, ascending by name, each with the
// UIDVALIDITY its first shard opens with; read without parsing any entry (the shard keys,
// then the head of one shard per mailbox), for a restarted account that only has to tell
// whether a mailbox is the one its cursor describes. The UIDVALIDITY is absent when that
// shard does not open as this store writes it; a mailbox whose shards disagree shows what
// its first one says (the full load finds the disagreement).
struct ImapIndexMailboxHead {
  std::string mailbox;
  std::optional<std::uint32_t> uid_validity;
  bool operator==(const ImapIndexMailboxHead&) const = default;
};
Result<std::vector<ImapIndexMailboxHead>, StoreError> imap_index_heads_on(
    Connection& conn, std::string_view account_id);
// One transaction: shards under another UIDVALIDITY are dropped, removals are applied
// before upserts, emptied shards are deleted, and only shards that changed are rewritten.
Result<void, StoreError> imap_index_apply_on(
    Connection& conn, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, ImapIndexEntry>>& upserted,
    const std::vector<std::uint32_t>& removed_uids);
// What imap_index_apply_on writes, inside the caller's transaction (that of a sync batch
// and its cursor); a failure leaves the transaction to be rolled back.
Result<void, StoreError> imap_index_write_tx(
    Connection& conn, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid_validity,
    const std::vector<std::pair<std::uint32_t, const core::json::Value*>>& upserted,
    const std::vector<std::uint32_t>& removed_uids);
// Drops every shard of the mailbox, without reading them, in one transaction.
Result<void, StoreError> imap_index_clear_on(Connection& conn, std::string_view account_id,
                                             std::string_view mailbox);

// The keys K with prefix <= K < prefix + U+10FFFF (one range scan of the primary key).
std::string key_range_end(std::string_view prefix);

}  // namespace orlin::store
