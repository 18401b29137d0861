#pragma once
// Reading mail back out of the store for the host and the account runtimes: the messages
// of a thread, one message, thread headers, the threads of a folder, a message's
// attachment references, the threads holding given Message-ID values, and three keyset
// pages of threads whose stored content is still incomplete. Nothing here writes.
//
// A stored value that cannot be converted ends the call with Corrupt naming the row and the
// column ("message <id>: unparseable <column>: <detail>", "thread <id>: unparseable
// <column>: <detail>"); a missing row is never an error. SQL failures (a column of the
// wrong type, a NULL where text is required, a count outside 0..4294967295) go through the
// store's SQLite conversion. No partial list is ever returned.
//
// Each call runs its statements one after the other without a transaction; the caller's
// store lock gives them a consistent view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::store {

// Every message of the thread in that account, oldest first (ties by message_id).
Result<std::vector<core::Message>, StoreError> thread_messages_on(Connection& conn,
                                                                  std::string_view account_id,
                                                                  const core::ThreadId& thread_id);
// The one message with that identifier, whatever its account.
Result<std::optional<core::Message>, StoreError> stored_message_on(Connection& conn,
                                                                   const core::MessageId& id);
// One header per requested identifier that has a row in that account, in request order.
Result<std::vector<core::ThreadHeader>, StoreError> thread_headers_on(
    Connection& conn, std::string_view account_id, const std::vector<core::ThreadId>& ids);
// The account's threads whose labels contain the folder, ascending by identifier.
Result<std::vector<core::ThreadId>, StoreError> list_thread_ids_for_folder_on(
    Connection& conn, std::string_view account_id, const core::FolderRole& folder);
// Every thread of the account, ascending by identifier.
Result<std::vector<core::ThreadId>, StoreError> list_thread_ids_on(Connection& conn,
                                                                   std::string_view account_id);

using AttachmentRefs =
    std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>;
// (inline, regular); none when the account holds no such message.
Result<std::optional<AttachmentRefs>, StoreError> message_attachment_refs_on(
    Connection& conn, std::string_view account_id, const core::MessageId& id);

// Every (Message-ID, thread) edge for the values whose thread belongs to the account,
// sorted by Message-ID, then thread.
Result<std::vector<std::pair<std::string, core::ThreadId>>, StoreError>
thread_ids_for_references_on(Connection& conn, std::string_view account_id,
                             const std::vector<std::string>& message_id_headers);

// Threads whose stored messages lack bodies (or, for Gmail, whose plain text predates
// resolution), newest first, after `after`. The folder page lists threads whose home
// folder is that folder. A limit above the largest signed 64-bit value fails before any
// statement runs.
Result<std::vector<MissingBodyRow>, StoreError> list_threads_missing_messages_page_on(
    Connection& conn, std::string_view account_id, const core::FolderRole& folder,
    const std::optional<MissingBodyRow>& after, std::uint64_t limit);
Result<std::vector<MissingBodyRow>, StoreError> list_threads_missing_messages_page_account_on(
    Connection& conn, std::string_view account_id, const std::optional<MissingBodyRow>& after,
    std::uint64_t limit);
// The account's threads whose labels contain the folder and that are still owed messages
// (the test of the pages above), ascending by identifier. A message of such a thread may have
// no row, so only these can hold a message that the store cannot name a thread for. A thread
// whose labels cannot be read carries none, and is not listed.
Result<std::vector<core::ThreadId>, StoreError> list_owed_thread_ids_for_folder_on(
    Connection& conn, std::string_view account_id, const core::FolderRole& folder);
// Threads flagged with attachments whose messages carry no attachment metadata, or whose
// HTML refers to inline parts ("cid:") none of their messages describes.
Result<std::vector<MissingBodyRow>, StoreError> list_threads_missing_attach_meta_page_on(
    Connection& conn, std::string_view account_id, const std::optional<MissingBodyRow>& after,
    std::uint64_t limit);

}  // namespace orlin::store
