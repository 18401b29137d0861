#pragma once
// Message rows: writing one message of a batch with its identity rules and Message-ID
// edges, and the removals the store writer asks for by name (a discarded draft, a star).
//
// Identity. A stored row is found by identifier alone. An incoming message under a stored
// identifier is either that message (its metadata, body or draft content is refreshed in
// place) or a different message that happens to carry the same identifier, which is
// stored beside it as a sibling copy "<id>~sib-<16 hex digits>" so that neither copy
// overwrites the other. Rows are written in place, never deleted and inserted again (the
// host's embedding rows cascade from them). A row whose subject is the message's earlier
// reading of it (`Message::earlier_subject`, what stores written before hold) is the same
// message as one whose subject is the message's own, and takes the one it reads as now.
//
// `_tx` functions run inside the caller's open transaction; the other operations open their
// own, or run one statement in autocommit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

// Standard 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// What joins a sibling copy's identifier to the message_id it shares (see sibling_id).
inline constexpr std::string_view kSiblingMark = "~sib-";
// The identifier of the message's sibling copy: its message_id, "~sib-" and the FNV-1a hash
// of (normalized sender, trimmed subject, normalized text body, normalized HTML body),
// joined by NUL, as 16 lowercase hex digits. The subject is its earlier reading when the
// message has one, so that a copy keeps the identifier earlier builds gave it.
std::string sibling_id(const core::Message& m);

// What writing one message did. `threads`, without repeats: the message's thread, the
// thread the written row belonged to before when that was another one, the threads of
// healed sibling copies removed, and the threads that lost the message's Message-ID edge;
// the caller refreshes the counts and full-text rows of all of them. `stored_id` is the
// identifier the row was written under (the message's own or its sibling copy's);
// `whole_row` is true when every column came from the message (a new row, or a body or
// draft rewritten in full), false when only its metadata was refreshed and the row keeps
// its stored text and addresses.
// `left` is the thread the row belonged to before when that was another one, and
// `left_unread` whether the row was unread there.
struct MessageUpserted {
  std::vector<core::ThreadId> threads;
  std::string stored_id;
  bool whole_row = false;
  std::optional<std::string> left;
  bool left_unread = false;
};

// Writes one message row (its thread row must exist); see MessageUpserted.
//
// Failures: unreadable stored labels or sender (Corrupt "message <id> labels_json: ..." /
// "message <id> from_json: ..."), a different message already stored at the sibling
// identifier (Conflict "message <id> collides with its own sibling id <sib> under
// different content"), SQL failures.
Result<MessageUpserted, StoreError> upsert_message_tx(Connection& conn, const MessageRow& row);

// Removes a discarded draft's message rows in one transaction and deletes every thread the
// removal leaves empty (with its membership, full-text row and counts).
Result<RowsRemoved, StoreError> remove_discarded_draft_rows_on(
    Connection& conn, std::string_view account_id, const std::vector<core::MessageId>& ids);

// Sets one stored message's starred flag (autocommit). True when a row of that message and
// account was updated, also when the flag already had that value.
Result<bool, StoreError> set_message_starred_on(Connection& conn, std::string_view account_id,
                                                const core::MessageId& id, bool starred);

// Compacts the file and truncates the log after an account's rows are gone. Never fails:
// a warning text when either step did not complete.
std::optional<std::string> post_removal_maintenance(Connection& conn);

}  // namespace orlin::store
