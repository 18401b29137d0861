#pragma once
// Derived rows of the mail read model, as far as the store foundation needs them today:
// the rebuild of folder membership, counts and full-text rows that the version 13 upgrade
// and the count repair at open run, and the removal of duplicate Gmail sibling copies
// that the upgrade purges.
//
// These are the building blocks the mail writer (thread and message upserts, delta
// application) uses as well; its incremental operations (membership sync, count
// reconciliation, full-text refresh) are in counts.h and fts.h. The statements these run
// for every thread and message write come from the connection's statement cache.
//
// Every `_tx` function runs on the caller's connection inside the caller's open
// transaction and never begins, commits or rolls back; on failure the caller rolls back.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/result.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// The three caller-supplied texts of one full-text row.
struct FtsDoc {
  std::string subject;
  std::string body;
  std::string participants;
  bool operator==(const FtsDoc&) const = default;
};

// One thread's contribution to `thread_counts`.
struct CountFacet {
  std::string account_id;
  std::vector<std::string> folders;
  bool unread = false;
  bool operator==(const CountFacet&) const = default;
};

// ---- folder keys and membership ----

// "inbox", "sent", "drafts", "spam", "trash", "archive", "all", or the custom name.
std::string folder_role_key(const core::FolderRole& role);
// The key of the highest-priority role (inbox, sent, drafts, archive, all, spam, trash,
// custom; the first of equal rank); "inbox" for no roles.
std::string primary_folder_of(const std::vector<core::FolderRole>& roles);
// The folder keys a thread is listed under, ascending by bytes, without repeats. No roles:
// the primary folder alone. A Gmail thread ("gml/") in Trash is only in "trash", else in
// Spam only in "spam".
std::vector<std::string> membership_folders(std::string_view thread_id,
                                            const std::vector<core::FolderRole>& roles,
                                            std::string_view primary_folder);
// "trash" or "spam" for a Gmail thread listed under that folder alone; none otherwise.
std::optional<std::string> overlay_primary(std::string_view thread_id,
                                           const std::vector<std::string>& folders);

// Replaces the thread's membership rows unless they already are exactly these.
Result<void, StoreError> write_membership_tx(Connection& conn, std::string_view account_id,
                                             std::string_view thread_id,
                                             const std::vector<std::string>& folders,
                                             std::int64_t last_message_at_ms);
// What the counts currently hold for the thread; none when the thread row is missing.
Result<std::optional<CountFacet>, StoreError> prior_count_facet(Connection& conn,
                                                                std::string_view thread_id);
// Moves `thread_counts` from one facet to the other, clamping at zero.
Result<void, StoreError> apply_count_transition(Connection& conn,
                                                const std::optional<CountFacet>& before,
                                                const CountFacet& after);
// Recomputes every count from `thread_label`; pairs without members stay at 0/0.
Result<void, StoreError> rebuild_counts_tx(Connection& conn);

// ---- full-text rows ----

// "display_name email ..." for each address, trailing white space removed.
std::string participants_text(const std::vector<core::EmailAddress>& addresses);
// A stored participants_json; Corrupt "thread <id>: unparseable participants_json: ...".
Result<std::vector<core::EmailAddress>, StoreError> parse_participants(
    std::string_view thread_id, std::string_view participants_json);
// Indexable words of an HTML text (tags dropped, white space runs collapsed).
std::string strip_html_tags(std::string_view html);
// The same for a batch's fallback body, which splits words a little differently: every '>'
// is a separator, also outside a tag, and the words are split at Unicode white space byte
// by byte (a stray lead byte does not swallow the space after it).
std::string html_to_words(std::string_view html);
// The bodies of the thread's stored messages, oldest first, separated by one space.
Result<std::string, StoreError> stored_thread_body_tx(Connection& conn, std::string_view thread_id);
// Rewrites the full-text row at `rowid` from `doc` plus the sender, To and Cc addresses
// of the thread's stored messages. Reads everything before deleting the old row.
Result<void, StoreError> fts_replace_at_rowid(Connection& conn, std::int64_t rowid,
                                              const FtsDoc& doc);
// A thread's stored messages as its full-text row needs them, read in one pass, oldest
// first: the body `stored_thread_body_tx` gives, and each message's sender, To and Cc as
// stored (parsed only when the row is written).
struct ThreadTextRows {
  std::string body;
  std::vector<std::array<std::string, 3>> addresses;  // from_json, to_json, cc_json
};
// Adds one message to a thread's full-text body, after the messages before it: its text
// body, else its HTML body without tags, one space apart; nothing when it has neither.
void append_thread_body(std::string& body, const std::optional<std::string>& text,
                        const std::optional<std::string>& html);
Result<ThreadTextRows, StoreError> read_thread_text_rows_tx(Connection& conn,
                                                            std::string_view thread_id);
// `fts_replace_at_rowid` for a thread whose row (id and participants_json) and messages
// the caller has read already.
Result<void, StoreError> fts_replace_thread_row_tx(Connection& conn, std::int64_t rowid,
                                                   std::string_view thread_id,
                                                   std::string_view participants_json,
                                                   const ThreadTextRows& rows, const FtsDoc& doc);

// ---- messages ----

// The words of a body joined by one space; empty for no body.
std::string normalized_body(const std::optional<std::string>& body);
// What losing messages does to a thread that is left with no message stored and none
// counted. Without one, such a thread stays (its caller deletes what it must); with one,
// it is deleted unless `keep` names it (a thread the caller's batch has just written is
// one the provider still reports), and its id is added to `removed`.
struct EmptiedThreads {
  const std::unordered_set<std::string>* keep = nullptr;
  std::vector<std::string> removed;
};
// How many messages a thread lost (removed, or moved to another thread), and how many of
// them were unread.
struct ThreadLoss {
  std::int64_t lost = 0;
  std::int64_t lost_unread = 0;
};
// Brings each thread's counts, folder counts and full-text row up to date after it lost
// messages: its counts fall by what it lost, never below what it still stores.
Result<void, StoreError> settle_thread_losses_tx(Connection& conn,
                                                 const std::map<std::string, ThreadLoss>& losses,
                                                 EmptiedThreads* emptied = nullptr);
// Removes messages of one account, bringing each touched thread's counts, folder counts
// and full-text row up to date (`settle_thread_losses_tx`).
Result<void, StoreError> remove_messages_tx(Connection& conn, std::string_view account_id,
                                            const std::vector<std::string>& message_ids,
                                            EmptiedThreads* emptied = nullptr);
// Removes the "~sib-" copies of `message_id` (same account, same sender and subject) once
// the plain copy has an HTML body. Returns how many were removed and their threads.
Result<std::pair<std::uint64_t, std::vector<std::string>>, StoreError> purge_healed_siblings_tx(
    Connection& conn, std::string_view message_id);

// ---- shared helpers ----

// Removes leading and trailing Unicode white space and lowers ASCII letters.
std::string normalize_address(std::string_view email);
// A stored address: the object form, or a bare string taken as the address.
Result<core::EmailAddress, core::json::Error> read_stored_address(const core::json::Value& v);
Result<std::vector<core::EmailAddress>, core::json::Error> read_stored_addresses(
    const core::json::Value& v);

}  // namespace orlin::store
