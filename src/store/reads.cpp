/*
 * Reads threads and messages back from the mail database and turns their rows, with JSON text in
 * several columns, into the core types. The functions ending in _on take the caller's connection
 * and write nothing; they bind by parameter number and restrict rows to the account they are
 * given, except the lookup of a single message, which finds the account itself. Text is copied out
 * of a row before its JSON is parsed, and a value that cannot be read becomes a Corrupt error
 * naming the row and column in most cases. The listings of threads still owed a fetch build their
 * SQL from shared conditions and page by the last row already seen.
 */
#include "store/reads.h"

#include <algorithm>
#include <limits>
#include <set>

#include "store/counts.h"
#include "store/mail_rebuild.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

// Builds texts such as "message m1: unparseable date_ms: 99", so that a damaged row can be found
// from the error alone. It only makes the error; the caller has to return it.
StoreError unreadable(std::string_view what, std::string_view id, std::string_view column,
                      std::string_view detail) {
  return StoreError::corrupt(std::string(what) + " " + std::string(id) + ": unparseable " +
                             std::string(column) + ": " + std::string(detail));
}

// One message row as read, before any JSON is looked at.
struct RawMessage {
  // The optional members are the columns that may be NULL. A NULL in one of the others makes the
  // read fail instead of turning into an empty text.
  std::string message_id;
  std::optional<std::string> subject;
  std::string from_json, to_json, cc_json, bcc_json;
  std::optional<std::string> reply_to_json;
  std::int64_t date_ms = 0;
  std::optional<std::string> body_html, body_text;
  std::string inline_attach_json, attach_json;
  std::optional<std::string> in_reply_to, message_id_header, list_unsubscribe;
  std::string labels_json;
  bool is_read = false, is_starred = false;
  std::string importance;
  std::optional<std::string> list_unsubscribe_post, authentication_results, list_id;
  std::int64_t body_rev = 0;
};

// The numbers are positions in the SELECT list of thread_messages_on, from 0 for message_id to 22
// for body_rev. A column added in the middle shifts those after it, so the two lists must change
// together. The first column of an unexpected type ends the read.
Result<RawMessage, StoreError> read_raw(const Statement& st) {
  RawMessage r;
  r.message_id = TRY(sql::text_col(st, 0));
  r.subject = TRY(sql::opt_text_col(st, 1));
  r.from_json = TRY(sql::text_col(st, 2));
  r.to_json = TRY(sql::text_col(st, 3));
  r.cc_json = TRY(sql::text_col(st, 4));
  r.bcc_json = TRY(sql::text_col(st, 5));
  r.reply_to_json = TRY(sql::opt_text_col(st, 6));
  r.date_ms = TRY(sql::int64_col(st, 7));
  r.body_html = TRY(sql::opt_text_col(st, 8));
  r.body_text = TRY(sql::opt_text_col(st, 9));
  r.inline_attach_json = TRY(sql::text_col(st, 10));
  r.attach_json = TRY(sql::text_col(st, 11));
  r.in_reply_to = TRY(sql::opt_text_col(st, 12));
  r.message_id_header = TRY(sql::opt_text_col(st, 13));
  r.list_unsubscribe = TRY(sql::opt_text_col(st, 14));
  r.labels_json = TRY(sql::text_col(st, 15));
  r.is_read = TRY(sql::int64_col(st, 16)) != 0;
  r.is_starred = TRY(sql::int64_col(st, 17)) != 0;
  r.importance = TRY(sql::text_col(st, 18));
  r.list_unsubscribe_post = TRY(sql::opt_text_col(st, 19));
  r.authentication_results = TRY(sql::opt_text_col(st, 20));
  r.list_id = TRY(sql::opt_text_col(st, 21));
  r.body_rev = TRY(sql::int64_col(st, 22));
  return r;
}

// The result type follows the reader passed in: a reader that gives a list of addresses makes this
// return such a list. A JSON syntax error and a value of the wrong shape both end up as the same
// kind of Corrupt error.
template <class F>
auto parse_column(std::string_view what, std::string_view id, std::string_view column,
                  std::string_view text, F&& read)
    -> Result<typename decltype(core::read_json_text(text, read))::value_type, StoreError> {
  auto r = core::read_json_text(text, read);
  if (!r) return fail(unreadable(what, id, column, r.error().text()));
  return std::move(*r);
}

// The outer result tells whether the text could be read, the inner optional whether there is an
// address. JSON null is a successful read of no address, so it means the same as a NULL column.
Result<std::optional<core::EmailAddress>, core::json::Error> read_reply_to(
    const core::json::Value& v) {
  if (v.is_null()) return std::optional<core::EmailAddress>{};
  return std::optional<core::EmailAddress>(TRY(read_stored_address(v)));
}

// One unreadable column fails the whole message. When several are bad, the order of the steps here
// decides which one the error names. The raw row is taken by value so that its bodies and headers
// can be moved out instead of copied.
Result<core::Message, StoreError> convert(RawMessage r, std::string_view account_id,
                                          const core::ThreadId& thread_id) {
  constexpr std::string_view kMsg = "message";
  // Refers into r, so message_id has to be copied into the result and not moved: later error texts
  // still use it.
  const std::string& id = r.message_id;
  core::Message m;
  m.message_id = core::MessageId{id};
  m.subject = std::move(r.subject);
  m.from = TRY(parse_column(kMsg, id, "from_json", r.from_json, read_stored_address));
  if (r.reply_to_json) {
    m.reply_to = TRY(parse_column(kMsg, id, "reply_to_json", *r.reply_to_json, read_reply_to));
  }
  m.labels = TRY(parse_column(kMsg, id, "labels_json", r.labels_json, core::read_folder_roles));
  auto importance = sql::importance_from_text(r.importance);
  if (!importance) return fail(unreadable(kMsg, id, "importance", r.importance));
  m.importance = *importance;
  m.thread_id = thread_id;
  m.account_id = core::AccountId{std::string(account_id)};
  m.to = TRY(parse_column(kMsg, id, "to_json", r.to_json, read_stored_addresses));
  m.cc = TRY(parse_column(kMsg, id, "cc_json", r.cc_json, read_stored_addresses));
  m.bcc = TRY(parse_column(kMsg, id, "bcc_json", r.bcc_json, read_stored_addresses));
  auto date = sql::from_ms(r.date_ms);
  if (!date) return fail(unreadable(kMsg, id, "date_ms", std::to_string(r.date_ms)));
  m.date = *date;
  m.inline_attachments = TRY(parse_column(kMsg, id, "inline_attach_json", r.inline_attach_json,
                                          core::read_attachment_refs));
  m.attachments =
      TRY(parse_column(kMsg, id, "attach_json", r.attach_json, core::read_attachment_refs));
  m.body_html = std::move(r.body_html);
  m.body_text = std::move(r.body_text);
  m.in_reply_to = std::move(r.in_reply_to);
  m.message_id_header = std::move(r.message_id_header);
  m.list_id = std::move(r.list_id);
  m.list_unsubscribe = std::move(r.list_unsubscribe);
  m.list_unsubscribe_post = std::move(r.list_unsubscribe_post);
  m.authentication_results = std::move(r.authentication_results);
  m.is_read = r.is_read;
  m.is_starred = r.is_starred;
  m.body_rev = r.body_rev;
  return m;
}

// SQLite integers are signed and 64 bits wide, while counts are kept in 32 unsigned bits. Values
// from 0 to 4294967295 pass; -1 or 4294967296 gives an error where a plain cast would wrap to a
// wrong count.
Result<std::uint32_t, StoreError> count_col(const Statement& st, int col) {
  std::int64_t v = TRY(sql::int64_col(st, col));
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(sql::err(wrapper_error("Integral value " + std::to_string(v) +
                                       " out of range at index " + std::to_string(col))));
  }
  return static_cast<std::uint32_t>(v);
}

// A limit is bound as a signed 64-bit number. A larger value would become negative in the cast,
// and SQLite takes a negative LIMIT as no limit at all, so it is refused with the method's name in
// the text.
Result<std::int64_t, StoreError> checked_limit(std::string_view method, std::uint64_t limit) {
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(
        StoreError::sqlite(std::string(method) + ": limit " + std::to_string(limit) + " > i64"));
  }
  return static_cast<std::int64_t>(limit);
}

// Expects the thread id in column 0 and the last message time in column 1. The pair is also the
// cursor: the last row of a page, passed back as "after", starts the next one.
Result<std::vector<MissingBodyRow>, StoreError> read_page(Statement& st) {
  std::vector<MissingBodyRow> out;
  while (TRY(sql::step(st))) {
    out.push_back(
        MissingBodyRow{core::ThreadId{TRY(sql::text_col(st, 0))}, TRY(sql::int64_col(st, 1))});
  }
  return out;
}

// Conditions of the two "missing messages" pages; ?C and ?T are the cursor parameters.
//
// kOwedCandidates holds for every thread kMissingBodies takes, and is cheap: the messages
// owed a body come from the partial index idx_message_body_owed (whose WHERE the subquery
// repeats word for word, or SQLite will not use it), and the count comparison reads only
// idx_message_thread_date. Testing kMissingBodies alone reads a message row per thread, which
// at a restart with nothing owed meant every message row of the account (0.3 s at 20,000).
// A thread storing no messages at all is owed one whatever it counts (NOT EXISTS below).
constexpr std::string_view kOwedCandidates =
    "(t.thread_id IN (SELECT m.thread_id FROM message m WHERE m.body_html IS NULL AND "
    "(m.body_text IS NULL OR (m.body_rev < 1 AND substr(m.thread_id, 1, 4) = 'gml/'))) OR "
    "(SELECT count(*) FROM message m WHERE m.thread_id = t.thread_id) < max(t.message_count, 1))";
// A thread is owed a fetch if no message has a body, if one lacks both bodies at body_rev below 1,
// if a thread under 'gml/' has a message with text but no HTML at such a revision, or if messages
// are missing. With 3 counted and 2 stored it is taken even if both have bodies. A case added here
// must also be let through by kOwedCandidates, or the AND between them drops it silently.
constexpr std::string_view kMissingBodies =
    "(NOT EXISTS (SELECT 1 FROM message m WHERE m.thread_id = t.thread_id AND (m.body_html IS "
    "NOT NULL OR m.body_text IS NOT NULL)) OR EXISTS (SELECT 1 FROM message m WHERE m.thread_id "
    "= t.thread_id AND m.body_html IS NULL AND m.body_text IS NULL AND m.body_rev < 1) OR "
    "(substr(t.thread_id, 1, 4) = 'gml/' AND EXISTS (SELECT 1 FROM message m WHERE m.thread_id "
    "= t.thread_id AND m.body_html IS NULL AND m.body_text IS NOT NULL AND m.body_rev < 1)) OR "
    // A header is committed before its messages, so a stop between the two leaves a thread
    // that counts more messages than it stores; those are owed a fetch like a bodiless one.
    "(SELECT count(*) FROM message m WHERE m.thread_id = t.thread_id) < t.message_count)";

// Continues after a cursor in the order of kNewestFirst. After (5000, "t7") come rows with a time
// below 5000, or with time 5000 and an id below "t7"; a NULL time means the first page. An offset
// would skip rows here, because threads leave the listing as their messages arrive.
std::string keyset(int time_param, int thread_param) {
  const std::string tp = "?" + std::to_string(time_param);
  const std::string ip = "?" + std::to_string(thread_param);
  return "(" + tp + " IS NULL OR t.last_message_at_ms < " + tp +
         " OR (t.last_message_at_ms = " + tp + " AND t.thread_id < " + ip + "))";
}

// The id breaks ties between threads of the same time, so the order is total and a page boundary
// neither repeats nor skips a row. The text ends at LIMIT, and the caller appends the parameter
// that holds the number.
constexpr std::string_view kNewestFirst =
    " ORDER BY t.last_message_at_ms DESC, t.thread_id DESC LIMIT ";

// Without a cursor this yields no value, which reaches SQL as NULL and makes the condition from
// keyset true for all rows.
std::optional<std::int64_t> cursor_time(const std::optional<MissingBodyRow>& after) {
  if (!after) return std::nullopt;
  return after->last_message_at_ms;
}
// Has a value exactly when cursor_time has one, so the two cursor parameters are NULL together.
std::optional<std::string> cursor_thread(const std::optional<MissingBodyRow>& after) {
  if (!after) return std::nullopt;
  return after->thread_id.text;
}

// What a row whose labels cannot be read stands for.
enum class UnreadableLabels : std::uint8_t { Fail, AsNone };

// The thread ids of rows (thread_id, labels_json) whose labels hold `folder`, in row order.
Result<std::vector<core::ThreadId>, StoreError> ids_carrying(
    Statement& st, const core::FolderRole& folder,
    UnreadableLabels unreadable_labels = UnreadableLabels::Fail) {
  std::vector<core::ThreadId> out;
  while (TRY(sql::step(st))) {
    std::string id = TRY(sql::text_col(st, 0));
    // The labels are stored as one JSON text, so the folder is looked for here and not in the SQL.
    // Each thread the statement returns is parsed, whether it carries the folder or not.
    auto labels = parse_labels(TRY(sql::text_col(st, 1)));
    if (!labels && unreadable_labels == UnreadableLabels::AsNone) continue;
    if (!labels) return fail(unreadable("thread", id, "labels_json", labels.error().text()));
    if (std::find(labels->begin(), labels->end(), folder) != labels->end()) {
      out.push_back(core::ThreadId{std::move(id)});
    }
  }
  return out;
}

}  // namespace

// Returns the messages of a thread oldest first, with the message id settling equal dates so that
// the order is stable. A thread that is unknown or belongs to another account gives an empty list,
// not an error.
Result<std::vector<core::Message>, StoreError> thread_messages_on(Connection& conn,
                                                                  std::string_view account_id,
                                                                  const core::ThreadId& thread_id) {
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT message_id, subject, from_json, to_json, cc_json, bcc_json, reply_to_json, date_ms, "
      "body_html, body_text, inline_attach_json, attach_json, in_reply_to, message_id_header, "
      "list_unsubscribe, labels_json, is_read, is_starred, importance, list_unsubscribe_post, "
      "authentication_results, list_id, body_rev FROM message WHERE thread_id = ?1 AND "
      "account_id = ?2 ORDER BY date_ms ASC, message_id ASC"));
  TRY(sql::bind_all(st, thread_id, account_id));
  // All rows are copied out before the first one is converted, so a failure while reading is
  // reported ahead of any unreadable JSON.
  std::vector<RawMessage> raw;
  while (TRY(sql::step(st))) raw.push_back(TRY(read_raw(st)));
  std::vector<core::Message> out;
  out.reserve(raw.size());
  for (auto& r : raw) out.push_back(TRY(convert(std::move(r), account_id, thread_id)));
  return out;
}

// Finds the account and thread of the message, loads that whole thread and picks the message out,
// so the conversion exists in one place. The price is that an unreadable message elsewhere in the
// thread makes this fail too.
Result<std::optional<core::Message>, StoreError> stored_message_on(Connection& conn,
                                                                   const core::MessageId& id) {
  std::string account_id, thread_id;
  {
    // The block ends the lookup statement before the thread is read, so no half-stepped query
    // stays open beside the next one.
    Statement st =
        TRY(sql::prepare(conn, "SELECT account_id, thread_id FROM message WHERE message_id = ?1"));
    TRY(sql::bind_all(st, id));
    if (!TRY(sql::step(st))) return std::optional<core::Message>{};
    account_id = TRY(sql::text_col(st, 0));
    thread_id = TRY(sql::text_col(st, 1));
  }
  for (auto& m : TRY(thread_messages_on(conn, account_id, core::ThreadId{thread_id}))) {
    if (m.message_id == id) return std::optional<core::Message>(std::move(m));
  }
  // Outside a transaction the two queries may see different states; a message removed in between
  // is reported as absent.
  return std::optional<core::Message>{};
}

// Answers in the order of the ids asked for and leaves out those the account does not have, so the
// result can be shorter than the request. Match entries by thread_id, not by position. An id given
// twice is returned twice.
Result<std::vector<core::ThreadHeader>, StoreError> thread_headers_on(
    Connection& conn, std::string_view account_id, const std::vector<core::ThreadId>& ids) {
  constexpr std::string_view kThread = "thread";
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT subject, snippet, participants_json, message_count, unread_count, has_attachment, "
      "labels_json, last_message_at_ms, importance, EXISTS (SELECT 1 FROM message m WHERE "
      "m.thread_id = thread.thread_id AND m.is_starred = 1) FROM thread WHERE thread_id = ?1 AND "
      "account_id = ?2"));
  std::vector<core::ThreadHeader> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // The statement is prepared once and reused. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so this has to come before bind_all.
    if (auto r = st.reset(); !r) return fail(sql::err(r.error()));
    TRY(sql::bind_all(st, id, account_id));
    if (!TRY(sql::step(st))) continue;
    core::ThreadHeader h;
    h.thread_id = id;
    h.account_id = core::AccountId{std::string(account_id)};
    h.subject = TRY(sql::opt_text_col(st, 0));
    h.snippet = TRY(sql::opt_text_col(st, 1));
    const std::string participants = TRY(sql::text_col(st, 2));
    h.message_count = TRY(count_col(st, 3));
    h.unread_count = TRY(count_col(st, 4));
    h.has_attachment = TRY(sql::int64_col(st, 5)) != 0;
    const std::string labels = TRY(sql::text_col(st, 6));
    const std::int64_t last_ms = TRY(sql::int64_col(st, 7));
    const std::string importance = TRY(sql::text_col(st, 8));
    // EXISTS yields 0 or 1 and is never NULL, so this column needs no checked read. The star is
    // worked out from the messages and not stored with the thread.
    h.starred = st.column_int64(9) != 0;
    h.participants = TRY(
        parse_column(kThread, id.text, "participants_json", participants, read_stored_addresses));
    h.labels = TRY(parse_column(kThread, id.text, "labels_json", labels, core::read_folder_roles));
    auto at = sql::from_ms(last_ms);
    if (!at) {
      return fail(unreadable(kThread, id.text, "last_message_at_ms", std::to_string(last_ms)));
    }
    h.last_message_at = *at;
    auto imp = sql::importance_from_text(importance);
    if (!imp) return fail(unreadable(kThread, id.text, "importance", importance));
    h.importance = *imp;
    out.push_back(std::move(h));
  }
  return out;
}

// Goes by all the labels of a thread, not by its primary folder, so a thread can be listed under
// several folders. One thread with unreadable labels fails the whole listing.
Result<std::vector<core::ThreadId>, StoreError> list_thread_ids_for_folder_on(
    Connection& conn, std::string_view account_id, const core::FolderRole& folder) {
  Statement st = TRY(sql::prepare(
      conn, "SELECT thread_id, labels_json FROM thread WHERE account_id = ?1 ORDER BY thread_id"));
  TRY(sql::bind_all(st, account_id));
  return ids_carrying(st, folder);
}

// Touches no JSON, so it still lists threads whose labels or participants cannot be read.
Result<std::vector<core::ThreadId>, StoreError> list_thread_ids_on(Connection& conn,
                                                                   std::string_view account_id) {
  Statement st = TRY(
      sql::prepare(conn, "SELECT thread_id FROM thread WHERE account_id = ?1 ORDER BY thread_id"));
  TRY(sql::bind_all(st, account_id));
  std::vector<core::ThreadId> out;
  while (TRY(sql::step(st))) out.push_back(core::ThreadId{TRY(sql::text_col(st, 0))});
  return out;
}

// No value means the account has no such message, which is different from a message whose two
// lists are empty.
Result<std::optional<AttachmentRefs>, StoreError> message_attachment_refs_on(
    Connection& conn, std::string_view account_id, const core::MessageId& id) {
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT inline_attach_json, attach_json FROM message WHERE message_id = ?1 AND account_id = "
      "?2"));
  TRY(sql::bind_all(st, id, account_id));
  if (!TRY(sql::step(st))) return std::optional<AttachmentRefs>{};
  AttachmentRefs refs;
  // Follows the SELECT list: column 0, the inline attachments, goes to first, and column 1, the
  // ordinary ones, to second. The error carries the parser's text alone, without the message id.
  for (int col : {0, 1}) {
    auto parsed = core::read_json_text(TRY(sql::text_col(st, col)), core::read_attachment_refs);
    if (!parsed) return fail(StoreError::corrupt(parsed.error().text()));
    (col == 0 ? refs.first : refs.second) = std::move(*parsed);
  }
  return std::optional<AttachmentRefs>(std::move(refs));
}

// Looks up which threads of the account mention the given Message-ID headers. One header may lead
// to several threads, and a header nobody mentions adds nothing. The join is there because the
// account is checked on the thread row.
Result<std::vector<std::pair<std::string, core::ThreadId>>, StoreError>
thread_ids_for_references_on(Connection& conn, std::string_view account_id,
                             const std::vector<std::string>& message_id_headers) {
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT r.message_id_header, r.thread_id FROM thread_reference r JOIN thread t ON "
      "t.thread_id = r.thread_id WHERE r.message_id_header = ?1 AND t.account_id = ?2"));
  std::set<std::string> seen;
  std::vector<std::pair<std::string, core::ThreadId>> out;
  for (const auto& value : message_id_headers) {
    // Asks for each header once: for x, x, y there are two queries. A repeat would otherwise add
    // the same pairs a second time.
    if (!seen.insert(value).second) continue;
    if (auto r = st.reset(); !r) return fail(sql::err(r.error()));
    TRY(sql::bind_all(st, value, account_id));
    while (TRY(sql::step(st))) {
      out.emplace_back(TRY(sql::text_col(st, 0)), core::ThreadId{TRY(sql::text_col(st, 1))});
    }
  }
  // The edge table's key is the pair, so no two entries are equal.
  std::sort(out.begin(), out.end());
  return out;
}

// Selects by the thread's primary folder, while list_owed_thread_ids_for_folder_on goes by its
// labels, so the two can differ for a thread with several labels.
Result<std::vector<MissingBodyRow>, StoreError> list_threads_missing_messages_page_on(
    Connection& conn, std::string_view account_id, const core::FolderRole& folder,
    const std::optional<MissingBodyRow>& after, std::uint64_t limit) {
  const std::int64_t n = TRY(checked_limit("list_threads_missing_messages_page", limit));
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT t.thread_id, t.last_message_at_ms FROM thread t WHERE t.account_id = ?1 AND "
      "t.primary_folder = ?2 AND " +
          keyset(4, 5) + " AND " + std::string(kOwedCandidates) + " AND " +
          std::string(kMissingBodies) + std::string(kNewestFirst) + "?3"));
  TRY(sql::bind_all(st, account_id, folder_role_key(folder), n, cursor_time(after),
                    cursor_thread(after)));
  return read_page(st);
}

// The same listing without the folder, so the numbers move up: the limit is ?2 and the cursor ?3
// and ?4.
Result<std::vector<MissingBodyRow>, StoreError> list_threads_missing_messages_page_account_on(
    Connection& conn, std::string_view account_id, const std::optional<MissingBodyRow>& after,
    std::uint64_t limit) {
  const std::int64_t n = TRY(checked_limit("list_threads_missing_messages_page_account", limit));
  Statement st = TRY(sql::prepare(
      conn, "SELECT t.thread_id, t.last_message_at_ms FROM thread t WHERE t.account_id = ?1 AND " +
                keyset(3, 4) + " AND " + std::string(kOwedCandidates) + " AND " +
                std::string(kMissingBodies) + std::string(kNewestFirst) + "?2"));
  TRY(sql::bind_all(st, account_id, n, cursor_time(after), cursor_thread(after)));
  return read_page(st);
}

// Returns all owed threads of the folder at once, ordered by id and without a cursor, since the
// folder test runs after the query and a LIMIT would count threads that it then drops.
Result<std::vector<core::ThreadId>, StoreError> list_owed_thread_ids_for_folder_on(
    Connection& conn, std::string_view account_id, const core::FolderRole& folder) {
  Statement st = TRY(sql::prepare(
      conn, "SELECT t.thread_id, t.labels_json FROM thread t WHERE t.account_id = ?1 AND " +
                std::string(kOwedCandidates) + " AND " + std::string(kMissingBodies) +
                " ORDER BY t.thread_id"));
  TRY(sql::bind_all(st, account_id));
  // Labels that cannot be read are none, as a thread row's merge reads them: such a thread
  // carries no folder, and the listing of the others goes on.
  return ids_carrying(st, folder, UnreadableLabels::AsNone);
}

Result<std::vector<MissingBodyRow>, StoreError> list_threads_missing_attach_meta_page_on(
    Connection& conn, std::string_view account_id, const std::optional<MissingBodyRow>& after,
    std::uint64_t limit) {
  const std::int64_t n = TRY(checked_limit("list_threads_missing_attach_meta_page", limit));
  // "Present" means neither NULL nor the empty text; attachment metadata is a list that is
  // neither empty text nor "[]".
  constexpr std::string_view kSame = "m.thread_id = t.thread_id AND m.account_id = t.account_id";
  const std::string s(kSame);
  // Two cases qualify. In the first, the thread is flagged as having attachments and has a body,
  // but none of its messages lists any. In the second, an HTML body mentions "cid:" while its own
  // inline list is empty, and no message of the thread has inline entries. So ordinary attachments
  // alone rule out the first case but not the second, and one filled inline list rules out both.
  const std::string cond =
      "((t.has_attachment = 1 AND EXISTS (SELECT 1 FROM message m WHERE " + s +
      " AND ((m.body_html IS NOT NULL AND m.body_html != '') OR (m.body_text IS NOT NULL AND "
      "m.body_text != ''))) AND NOT EXISTS (SELECT 1 FROM message m WHERE " +
      s +
      " AND ((m.attach_json IS NOT NULL AND m.attach_json NOT IN ('', '[]')) OR "
      "(m.inline_attach_json IS NOT NULL AND m.inline_attach_json NOT IN ('', '[]'))))) OR "
      "(EXISTS (SELECT 1 FROM message m WHERE " +
      s +
      " AND m.body_html IS NOT NULL AND instr(lower(m.body_html), 'cid:') > 0 AND "
      "(m.inline_attach_json IS NULL OR m.inline_attach_json IN ('', '[]'))) AND NOT EXISTS "
      "(SELECT 1 FROM message m WHERE " +
      s + " AND m.inline_attach_json IS NOT NULL AND m.inline_attach_json NOT IN ('', '[]'))))";
  // The body test in the first case keeps out threads without any body; those belong to the
  // missing-messages listings. Paging works as there, with the limit as ?2 and the cursor as ?3
  // and ?4.
  Statement st = TRY(sql::prepare(
      conn, "SELECT t.thread_id, t.last_message_at_ms FROM thread t WHERE t.account_id = ?1 AND " +
                keyset(3, 4) + " AND " + cond + std::string(kNewestFirst) + "?2"));
  TRY(sql::bind_all(st, account_id, n, cursor_time(after), cursor_thread(after)));
  return read_page(st);
}

}  // namespace orlin::store
