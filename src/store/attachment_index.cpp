/*
 * Lists attachments across stored messages one page at a time, newest message first, resuming from
 * a cursor rather than an offset. list_page checks its arguments, decodes the cursor with
 * parse_cursor, then runs one prepared statement in batches, dropping inline parts until the page
 * is full or the rows run out. When a further attachment turns up, cursor_text encodes the last
 * listed position for the next call. SQLite failures in the listing query pass through map_sql,
 * which separates unreadable stored data from an unavailable store.
 */
#include "store/attachment_index.h"

#include <array>
#include <utility>

#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_write.h"
#include "core/provider/model.h"
#include "core/text.h"
#include "store/sql_helpers.h"

namespace orlin::store::attachment_index {

namespace json = core::json;

namespace {

// The order matters: parse_cursor picks the member to fill by position in this array, so a change
// here needs the same change in its lambda. The names must also match those cursor_text writes.
constexpr std::array<json::FieldSpec, 3> kCursorFields = {{
    {"date_ms", json::Presence::Required},
    {"message_id", json::Presence::Required},
    {"att_index", json::Presence::Required},
}};

// Turns a SQLite result into an ExportError result so that TRY can be used on it in list_page. The
// void case is split off because there is no value to move out.
template <class T>
Result<T, ExportError> db(SqlResult<T>&& r) {
  if (!r) return fail(map_sql(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Whether a one-row existence query with one text parameter finds a row.
Result<bool, ExportError> query_flag(Connection& conn, std::string_view sql,
                                     std::string_view param) {
  auto st = conn.prepare(sql);
  // Errors in this function skip map_sql, so they come out as store_unavailable whatever their
  // text says.
  if (!st) return fail(ExportError::store_unavailable(st.error().message));
  if (auto b = st->bind(1, param); !b)
    return fail(ExportError::store_unavailable(b.error().message));
  auto row = st->step();
  if (!row) return fail(ExportError::store_unavailable(row.error().message));
  return *row;
}

// Binds the six parameters of the batch statement.
SqlResult<void> bind_batch(Statement& st, const std::optional<std::string>& account,
                           const std::optional<std::string>& folder,
                           const std::optional<AttCursor>& pos, std::int64_t batch) {
  // Without a position the three cursor parameters are bound as null, and the query's "?3 IS NULL"
  // test then lets the listing start at the newest row.
  if (pos)
    return bind_all(st, account, folder, pos->date_ms, pos->message_id, pos->att_index, batch);
  return bind_all(st, account, folder, std::nullopt, std::nullopt, std::nullopt, batch);
}

}  // namespace

// Writes the sort key of one attachment as a JSON object: message date, message id, and index
// within the message's attachment array. All three are needed, since several messages can share a
// date and one message can hold several attachments.
std::string cursor_text(const AttCursor& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("date_ms", c.date_ms);
  w.field("message_id", c.message_id);
  w.field("att_index", c.att_index);
  w.end_object();
  return out;
}

// Inverse of cursor_text. Bad JSON and a missing or mistyped field all give nullopt, so the caller
// learns that the cursor is bad but not why.
std::optional<AttCursor> parse_cursor(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  AttCursor c;
  auto r =
      json::read_record(*parsed, "struct AttCursor", kCursorFields,
                        [&c](std::size_t i, const json::Value& f) -> Result<void, json::Error> {
                          if (i == 0) {
                            c.date_ms = TRY(json::read_i64(f));
                          } else if (i == 1) {
                            c.message_id = TRY(json::read_string(f));
                          } else {
                            c.att_index = TRY(json::read_i64(f));
                          }
                          return {};
                        });
  if (!r) return std::nullopt;
  return c;
}

// Classifies by the lowercased message text: "json" or "malformed" anywhere in it means stored
// data could not be read, anything else that the store failed. The message id is left empty
// because the error does not tell which row caused it.
ExportError map_sql(const SqliteError& e) {
  const auto lower = core::ascii_lower(e.message);
  if (lower.find("json") != std::string::npos || lower.find("malformed") != std::string::npos) {
    return ExportError::unreadable("", e.message);
  }
  return ExportError::store_unavailable(e.message);
}

// Values are passed by position, so their order must follow the wire type's declaration; several
// neighbours are strings, and swapping two might still compile.
core::AttachmentIndexItemWire to_wire(const IndexedAttachment& i) {
  return core::AttachmentIndexItemWire{core::AccountId{i.account_id},
                                       core::ThreadId{i.thread_id},
                                       core::MessageId{i.message_id},
                                       i.attachment_id,
                                       i.filename,
                                       i.mime_type,
                                       i.size_bytes,
                                       i.subject,
                                       i.from_email,
                                       i.from_name,
                                       i.date_ms};
}

// Resumes by comparing sort keys, so the row a cursor names need not exist any more. After a
// cursor of date 100, id "m2", index 1, the query accepts index 2 of "m2", then "m3" at date 100,
// then anything dated 99 or earlier. The comparison and the ORDER BY must change together, or
// pages would skip or repeat rows.
Result<Page, ExportError> list_page(Connection& conn, const std::optional<std::string>& account_id,
                                    const std::optional<std::string>& folder_key,
                                    std::uint32_t limit, const std::optional<std::string>& cursor) {
  // The lower bound also guarantees that last_listed is set by the time the page counts as full.
  if (limit < 1 || limit > kMaxLimit) {
    return fail(ExportError::plain("limit must be 1..=" + std::to_string(kMaxLimit)));
  }
  // An account counts as known if it has an engine_account row or at least one message, so mail
  // whose account row is absent can still be listed. The second query runs only when the first
  // finds nothing.
  if (account_id) {
    if (account_id->empty()) return fail(ExportError::account_id_empty());
    const bool known =
        TRY(query_flag(conn, "SELECT 1 FROM engine_account WHERE account_id = ?1", *account_id)) ||
        TRY(query_flag(conn, "SELECT 1 FROM message WHERE account_id = ?1 LIMIT 1", *account_id));
    if (!known) return fail(ExportError::no_local_account(*account_id));
  }
  if (folder_key && folder_key->empty()) return fail(ExportError::folder_key_empty());
  std::optional<AttCursor> pos;
  if (cursor) {
    pos = parse_cursor(*cursor);
    if (!pos) return fail(ExportError::plain("bad cursor"));
  }

  // A custom label is stored as {"custom": name}: its name is what a folder key names.
  // `attach_json <> '[]'` lists nothing less (an empty array has no elements) but lets the
  // page walk the partial index of the messages that carry attachments, which holds their
  // arrays: without it every page read every message row, bodies included (they lie before
  // the array in the row), and sorted them all.
  auto st = TRY(db(conn.prepare(
      "SELECT m.date_ms, m.message_id, m.thread_id, m.account_id, m.subject, m.from_json, "
      "CAST(j.key AS INTEGER), j.value FROM message m JOIN thread t ON t.thread_id = m.thread_id "
      "AND t.account_id = m.account_id JOIN json_each(m.attach_json) j WHERE m.attach_json <> "
      "'[]' AND (?1 IS NULL OR "
      "m.account_id = ?1) AND ( ?2 IS NULL OR t.primary_folder = ?2 OR EXISTS (SELECT 1 FROM "
      "json_each(t.labels_json) lab WHERE (CASE WHEN lab.type = 'text' THEN lab.value ELSE "
      "json_extract(lab.value, '$.custom') END) = ?2) ) AND ( ?3 IS NULL OR m.date_ms < ?3 OR "
      "(m.date_ms = ?3 AND m.message_id > ?4) OR (m.date_ms = ?3 AND m.message_id = ?4 AND "
      "CAST(j.key AS INTEGER) > ?5) ) ORDER BY m.date_ms DESC, m.message_id ASC, CAST(j.key AS "
      "INTEGER) ASC LIMIT ?6")));

  Page page;
  // Kept apart from pos, which also moves over inline parts and the extra row that is read but not
  // listed.
  std::optional<AttCursor> last_listed;
  while (true) {
    // Asks for four times the attachments still wanted, plus one to detect a next page, as inline
    // parts will use up some rows. With limit 2 an empty page asks for 12 rows and a full one for
    // 4, subject to kMaxBatch.
    const std::int64_t batch = std::min<std::int64_t>(
        4 * (static_cast<std::int64_t>(limit) + 1 - static_cast<std::int64_t>(page.items.size())),
        kMaxBatch);
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    TRY(db(st.reset()));
    TRY(db(bind_batch(st, account_id, folder_key, pos, batch)));
    std::int64_t rows = 0;
    while (TRY(db(st.step()))) {
      ++rows;
      AttCursor here{TRY(db(st.get_int64(0))), TRY(db(st.get_text(1))), TRY(db(st.get_int64(6)))};
      // Advances before any row is skipped, so a batch made up only of inline parts still moves
      // the next batch forward. It must be a copy, because here is moved from at the end of the
      // loop body.
      pos = here;
      const auto& message_id = here.message_id;
      auto att = core::read_json_text(TRY(db(st.get_text(7))), core::read_attachment_ref);
      if (!att) {
        return fail(ExportError::unreadable(message_id, "attach_json: " + att.error().text()));
      }
      // A content id that is present but empty does not make a part inline. Inline parts are
      // skipped before the checks below, so a bad sender on their message does not matter here.
      if (att->content_id && !att->content_id->empty()) continue;  // an inline part
      if (core::trim_white_space(att->attachment_id).empty()) {
        return fail(ExportError::unreadable(message_id, "attachment_id is empty"));
      }
      auto from = core::read_json_text(TRY(db(st.get_text(5))), core::read_email_address);
      if (!from) return fail(ExportError::unreadable(message_id, "from: " + from.error().text()));
      // Tested only after the row has passed every check, so an unreadable row just past the page
      // fails this call instead of yielding a cursor that leads to it. The cursor names the last
      // listed item, which makes this row the first one listed on the next page.
      if (page.items.size() == limit) {
        // This row proves that more follow.
        page.next_cursor = cursor_text(*last_listed);
        return page;
      }
      page.items.push_back(
          IndexedAttachment{TRY(db(st.get_text(3))), TRY(db(st.get_text(2))), message_id,
                            std::move(att->attachment_id), std::move(att->filename),
                            std::move(att->mime_type), att->size_bytes, TRY(db(st.get_opt_text(4))),
                            std::move(from->email), std::move(from->display_name), here.date_ms});
      // The move comes last because message_id refers into here and is still read while the item
      // is built.
      last_listed = std::move(here);
    }
    // A short batch means the query has no more rows, so the page ends without a next cursor. If
    // the rows end exactly at a full batch, one more round reads zero rows and stops here.
    if (rows < batch) return page;
  }
}

}  // namespace orlin::store::attachment_index
