#pragma once
// Full-text rows of threads (the contentless `thread_search`, one row at each thread's
// rowid) beyond the row writer of mail_rebuild.h: the refresh of one thread's row from what
// is stored, and the meeting-brief search over the index.
//
// The body of a thread's row is the text of all its stored messages, oldest first. A
// document a batch carries, or else the batch's own messages, supply the body only while the
// thread has no stored body at all: a batch that brings one new message to a thread
// therefore never drops the older messages' words from the index.
//
// `_tx` functions run inside the caller's open transaction; the search runs in autocommit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

// Whether the subject and participants of the refreshed row come from the thread row
// (instead of the document): set for threads whose stored facet won over an older
// incoming header, so that the index shows what the row shows.
enum class RefreshFromRow { No, Yes };
// What a refresh does when neither the stored messages nor the document give a body:
// leave the existing row alone, or write the row with an empty body (a thread whose first
// write left its row to the refresh).
enum class EmptyBody { Skip, Write };

// The body text of a thread's row: the stored messages' text, or `fallback` when they give
// none.
Result<std::string, StoreError> thread_search_body_tx(Connection& conn, std::string_view thread_id,
                                                      std::string_view fallback);

// The body a batch's own messages give a thread, in the batch's order: each message's text
// body as it is, else its HTML body reduced to words (`html_to_words`), joined by single
// spaces; empty when the batch brings none.
std::string batch_thread_body(const std::vector<MessageRow>& rows, std::string_view thread_id);

// Rewrites the thread's row from what is stored, taking subject and participants from
// `doc` when one is given (and `from_row` is No). A missing thread is no error and writes
// nothing. Unreadable stored participants: the Corrupt error of `parse_participants`.
Result<void, StoreError> fts_refresh_thread_tx(Connection& conn, std::string_view thread_id,
                                               const std::optional<FtsDoc>& doc,
                                               RefreshFromRow from_row,
                                               EmptyBody empty = EmptyBody::Skip);
// The same with the document borrowed (none when null). A caller that knows the thread's
// stored messages passes `known`, taken (moved from) as what `read_thread_text_rows_tx`
// would read; nothing is read then. With a document whose body is empty too, `batch` (the
// messages of the batch being applied) gives the body by `batch_thread_body`, built only
// then.
Result<void, StoreError> fts_refresh_thread_tx(Connection& conn, std::string_view thread_id,
                                               const FtsDoc* doc, RefreshFromRow from_row,
                                               EmptyBody empty = EmptyBody::Skip,
                                               ThreadTextRows* known = nullptr,
                                               const std::vector<MessageRow>* batch = nullptr);

// A message the caller has just written in full, under the identifier it is stored at.
struct WrittenMessage {
  std::string stored_id;
  const core::Message* message = nullptr;
};
// The text rows of a thread whose stored messages are exactly `written` (in any order),
// as `read_thread_text_rows_tx` would read them back: the same order, body and address
// texts.
ThreadTextRows thread_text_rows_of(std::vector<WrittenMessage> written);

// Sets the merge and page settings the index keeps in itself; writes only what differs, so
// an open of a tuned file changes nothing. Runs in autocommit. They shape how the index
// is written, never what a search finds.
Result<void, StoreError> tune_thread_search(Connection& conn);

// The FTS5 match expression of a brief query: every run of ASCII letters, digits, '-',
// '.', '@' and '_' as one quoted phrase, joined with " OR "; empty when there is none.
std::string brief_match_expression(std::string_view query);

// Threads of every account matching any word of `query`, newest first, at most `limit`
// (0 means 10). A query without words returns nothing and touches no table. A failure
// while stepping (a rejected match expression among them) is Sqlite with SQLite's text.
Result<std::vector<BriefThreadHit>, StoreError> search_threads_for_brief_on(Connection& conn,
                                                                            std::string_view query,
                                                                            std::uint32_t limit);

}  // namespace orlin::store
