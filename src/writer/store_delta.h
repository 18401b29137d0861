#pragma once
// What one sync pass (or one chunk of body enrichment) becomes in the store: one
// `StoreDelta` with its thread and message rows, plus one full-text document per changed
// thread, written by `StoreWriter::persist_batch` in a single store call and transaction.
//
// Everything here except `persist_batch` is pure computation on the caller's data: the
// delta and the documents are built on the calling task, so that the store lock is held
// only for the store call itself. The same module holds the checks the account runtime
// uses to decide whether a thread's attachment metadata is still incomplete
// (`attach_meta_gap`).
//
// No function here fails: missing subjects, bodies and display names become empty texts,
// and a content identifier whose percent escapes do not decode stays undecoded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/cursor.h"
#include "core/provider/model.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"

namespace orlin::writer::store_writer {

// The batch as one delta: a row per header of `added` then of `updated`, a row per message
// in order (the messages moved into the rows), the removals, the index rows and the cursor
// copied, and the scope's role as given.
store::StoreDelta build_store_delta(const core::AccountId& account_id, const std::string& mailbox,
                                    const std::optional<core::FolderRole>& scope_role,
                                    const core::SyncBatch& batch,
                                    std::vector<core::Message> messages);

// The header and its primary folder key (`primary_folder_of` its labels; empty without
// labels).
store::ThreadRow thread_row(const core::ThreadHeader& header);

// One document per header of `added` then `updated`: the header's subject (empty when
// none) and the participants' text. The body stays empty: the store indexes a thread's body
// from its stored messages, and only when they give none from the batch's own messages
// (`batch_thread_body`), so a copy of every body of the batch would only weigh on memory
// while the store writes it.
std::vector<std::pair<core::ThreadId, store::FtsDoc>> build_fts_docs(const core::SyncBatch& batch);

// Each address's display name (when it has one, even an empty one) and email, separated by
// single spaces, trailing Unicode white space removed.
std::string participants_text(const std::vector<core::EmailAddress>& participants);

// A Content-ID or "cid:" reference in comparable form: trimmed; percent-decoded when every
// '%' starts a two-digit hex escape and the result is valid UTF-8; one leading '<' and one
// trailing '>' removed; trimmed again; Unicode lower case.
std::string normalize_content_id(std::string_view id);

enum class AttachMetaGap {
  // Flagged as having attachments, yet none of its messages at hand lists one.
  FlaggedWithoutList,
  // An HTML body refers to an inline part ("cid:") that no inline attachment provides.
  InlineImagesMissing,
};

// Whether the attachment metadata of the header's thread, judged from the messages of that
// thread among `messages` (others are ignored), is still incomplete.
std::optional<AttachMetaGap> attach_meta_gap(const core::ThreadHeader& header,
                                             const std::vector<core::Message>& messages);

inline bool attach_meta_incomplete(const core::ThreadHeader& header,
                                   const std::vector<core::Message>& messages) {
  return attach_meta_gap(header, messages).has_value();
}

}  // namespace orlin::writer::store_writer
