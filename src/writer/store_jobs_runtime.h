#pragma once
// The store jobs an account runtime runs while it syncs an account and follows up on what
// it stored: the Graph identifier migration, folder discovery, the seen-flag reconcile of a
// resynced mailbox, the body and attachment-metadata backlogs, urgent thread fetches,
// local rules, star write-through and attachment extraction. (The folder tree and a
// batch's delta are `StoreWriter::persist_folders` and `persist_batch`.)
//
// Each runs through `StoreWriter::with_store` as one job, made when the function is called
// (inputs moved in, the writer not read again), and returns its store result unchanged
// unless its comment says otherwise; the runtime decides what to report. Jobs
// that make several calls hold the store mutex across all of them. The bodies of those
// jobs are also given as functions of the locked store (`..._on`).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/provider/provider.h"
#include "core/rules/local_rule.h"
#include "store/mail_records.h"
#include "store/store.h"
#include "writer/store_writer.h"

namespace orlin::writer::store_jobs {

template <class T>
using RuntimeJob = boost::asio::awaitable<store::StoreResult<T>>;

inline constexpr std::uint64_t kBodyRetryPage = 256;
inline constexpr std::uint64_t kAttachMetaRetryPage = 128;

// ---- sync cycle ----

RuntimeJob<bool> graph_ids_migrated(const StoreWriter& writer, std::string account_id);
RuntimeJob<std::vector<core::MessageId>> list_graph_message_ids(const StoreWriter& writer,
                                                                std::string account_id);
// Renames the ids (old, new) and writes the migrated marker; an empty list only writes the
// marker.
RuntimeJob<void> migrate_graph_ids(const StoreWriter& writer, std::string account_id,
                                   std::vector<std::pair<core::MessageId, core::MessageId>> pairs);
RuntimeJob<void> record_folder_discovery(const StoreWriter& writer, std::string account_id,
                                         store::FolderDiscoveryOutcome outcome);

// ---- mailbox sync and the resync reconcile ----

RuntimeJob<std::vector<std::pair<std::string, std::vector<std::string>>>> resync_seen_load(
    const StoreWriter& writer, std::string account_id);
RuntimeJob<std::vector<core::ThreadId>> list_thread_ids_for_folder(const StoreWriter& writer,
                                                                   std::string account_id,
                                                                   core::FolderRole folder);
RuntimeJob<std::vector<core::ThreadId>> list_thread_ids(const StoreWriter& writer,
                                                        std::string account_id);
// Arms the mailbox's seen set, then adds the entries; when arming fails its error is the
// result and nothing is added. (The runtime follows a failed job with the clear job.)
store::StoreResult<void> persist_resync_seen_on(store::MailStore& store,
                                                const std::string& account_id,
                                                const std::string& mailbox,
                                                const std::vector<std::string>& entries);
RuntimeJob<void> persist_resync_seen(const StoreWriter& writer, std::string account_id,
                                     std::string mailbox, std::vector<std::string> entries);
RuntimeJob<void> resync_seen_clear(const StoreWriter& writer, std::string account_id,
                                   std::string mailbox);

// ---- content follow-up ----

// One page of the threads lacking a body, with their headers, and where the next page
// starts: a copy of the page's last row (also for a short page), none for an empty page.
struct BodyRetryPage {
  std::optional<store::MissingBodyRow> next;
  std::vector<core::ThreadHeader> headers;
  bool operator==(const BodyRetryPage&) const = default;
};
// Whether the page spans the whole account or one folder.
enum class BodyRetryScope { Folder, Account };
store::StoreResult<BodyRetryPage> body_retry_page_on(
    store::MailStore& store, const std::string& account_id, const core::FolderRole& folder,
    BodyRetryScope scope, const std::optional<store::MissingBodyRow>& after);
RuntimeJob<BodyRetryPage> body_retry_page(const StoreWriter& writer, std::string account_id,
                                          core::FolderRole folder, BodyRetryScope scope,
                                          std::optional<store::MissingBodyRow> after);

// One page of threads whose attachment metadata looks missing: the headers of those still
// incomplete by their stored messages, in page order. A thread whose messages cannot be
// read stays in and is counted; only a failed page or header read fails the job.
struct AttachMetaRetryPage {
  std::optional<store::MissingBodyRow> next;
  std::vector<core::ThreadHeader> headers;
  std::uint64_t unreadable = 0;
  bool operator==(const AttachMetaRetryPage&) const = default;
};
store::StoreResult<AttachMetaRetryPage> attach_meta_retry_page_on(
    store::MailStore& store, const std::string& account_id,
    const std::optional<store::MissingBodyRow>& after);
RuntimeJob<AttachMetaRetryPage> attach_meta_retry_page(const StoreWriter& writer,
                                                       std::string account_id,
                                                       std::optional<store::MissingBodyRow> after);

// The headers of the listed threads that are stored, in the order asked (a thread not
// stored gives none): the read-back of a `delta` event's headers, or an urgent fetch with
// one id.
RuntimeJob<std::vector<core::ThreadHeader>> thread_headers(const StoreWriter& writer,
                                                           std::string account_id,
                                                           std::vector<core::ThreadId> thread_ids);
RuntimeJob<std::vector<core::Message>> thread_messages(const StoreWriter& writer,
                                                       std::string account_id,
                                                       core::ThreadId thread_id);

// ---- flag changes ----

// A stored message as a flag change judges it.
struct StoredMessageState {
  core::MessageId message_id;
  core::ThreadId thread_id;
  std::vector<core::FolderRole> labels;
  bool is_read = false;
  bool is_starred = false;
  // No body stored yet (the body backlog's test): the thread still owes a fetch.
  bool body_owed = false;
  bool operator==(const StoredMessageState&) const = default;
};
// The stored messages of the listed threads, in one job, without their content. A store
// other than the SQLite one answers none, so that its threads are fetched as before.
RuntimeJob<std::vector<StoredMessageState>> stored_message_states(
    const StoreWriter& writer, std::string account_id, std::vector<core::ThreadId> thread_ids);
// The account's threads that hold any of the listed messages, each once, in the order of
// the first message naming each; a message not stored names none. A store other than the
// SQLite one answers none.
RuntimeJob<std::vector<core::ThreadId>> message_threads(const StoreWriter& writer,
                                                        std::string account_id,
                                                        std::vector<core::MessageId> message_ids);
// The headers the store holds for the listed threads, in request order (a thread it does not
// hold gives none); nothing when the store is not the SQLite one, which keeps no mail to
// tell from.
RuntimeJob<std::optional<std::vector<core::ThreadHeader>>> held_thread_headers(
    const StoreWriter& writer, std::string account_id, std::vector<core::ThreadId> thread_ids);
// The account's threads labelled `folder` that are still owed messages, ascending by id. A
// store other than the SQLite one answers none.
RuntimeJob<std::vector<core::ThreadId>> owed_folder_threads(const StoreWriter& writer,
                                                            std::string account_id,
                                                            core::FolderRole folder);
// The read and starred state of the listed messages, in one transaction; a message not
// stored is skipped. Fails on a store other than the SQLite one.
RuntimeJob<void> set_message_states(const StoreWriter& writer, std::string account_id,
                                    std::vector<core::MessageState> states);

// ---- local rules, stars, attachments ----

RuntimeJob<std::vector<core::LocalRule>> list_local_rules(const StoreWriter& writer,
                                                          std::string account_id);
RuntimeJob<std::vector<std::pair<std::int64_t, core::MessageId>>> list_local_rule_runs(
    const StoreWriter& writer, std::string account_id);
RuntimeJob<void> record_local_rule_run(const StoreWriter& writer, std::string account_id,
                                       std::int64_t rule_id, core::MessageId message_id);
// After the server accepted a star change. Whether a stored message was changed.
RuntimeJob<bool> set_message_starred(const StoreWriter& writer, std::string account_id,
                                     core::MessageId message_id, bool starred);
// (inline references, regular references), none when the message is not stored.
RuntimeJob<
    std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
message_attachment_refs(const StoreWriter& writer, std::string account_id,
                        core::MessageId message_id);

}  // namespace orlin::writer::store_jobs
