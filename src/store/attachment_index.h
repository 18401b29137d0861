#pragma once
// The paged attachment index: every attachment of the local mailbox (all accounts or one,
// optionally one folder), newest message first, one page at a time. There is no table of
// attachments; the listing is computed from each stored message's `attach_json`.
//
// Order: message date descending, then message id ascending, then the attachment's
// position in its message. Inline parts (a non-empty content id) are skipped, and only
// messages whose thread row belongs to the same account are listed. A folder key matches
// a thread whose primary folder is that key or that carries the label (a standard role by
// its word, a custom folder or label by its own name).
//
// Paging is by keyset, never by offset: the opaque cursor is the position of the last
// item listed ({"date_ms":..,"message_id":..,"att_index":..}), and a page carries one only
// when at least one more listable attachment follows. Writes made between two pages are
// seen by the next page as far as they lie after the cursor.
//
// Runs on a read-only connection of its own (never the store's, never under its lock).
// One unreadable message fails the whole page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/status.h"
#include "core/result.h"
#include "store/db.h"
#include "store/export_error.h"

namespace orlin::store::attachment_index {

inline constexpr std::uint32_t kMaxLimit = 200;
inline constexpr std::int64_t kMaxBatch = 400;

struct IndexedAttachment {
  std::string account_id;
  std::string thread_id;
  std::string message_id;
  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::int64_t date_ms = 0;
  bool operator==(const IndexedAttachment&) const = default;
};

struct Page {
  std::vector<IndexedAttachment> items;
  std::optional<std::string> next_cursor;
  bool operator==(const Page&) const = default;
};

struct AttCursor {
  std::int64_t date_ms = 0;
  std::string message_id;
  std::int64_t att_index = 0;
  bool operator==(const AttCursor&) const = default;
};

std::string cursor_text(const AttCursor& c);
// The object form (the three keys required, others ignored, none repeated) or an array of
// exactly the three values; none for anything else.
std::optional<AttCursor> parse_cursor(std::string_view text);

// One page of at most `limit` (1 to 200) items after `cursor`. The caller passes the
// account and folder trimmed. Failures: "limit must be 1..=200", "account id is empty",
// "no local account <id>", "folder key is empty", "bad cursor", "message <id> is
// unreadable: ...", "store unavailable: ...".
Result<Page, ExportError> list_page(Connection& conn, const std::optional<std::string>& account_id,
                                    const std::optional<std::string>& folder_key,
                                    std::uint32_t limit, const std::optional<std::string>& cursor);

// A database failure of the listing: one whose text mentions JSON or a malformed value is
// blamed on a message that cannot be named ("message  is unreadable: <text>"), any other
// is "store unavailable: <text>".
ExportError map_sql(const SqliteError& e);

core::AttachmentIndexItemWire to_wire(const IndexedAttachment& item);

}  // namespace orlin::store::attachment_index
