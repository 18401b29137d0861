#pragma once
// Everything one mail account's engine remembers between two steps of its account task:
// the account's provider, the threads and sync cursors it knows, the mailboxes it syncs
// and their roles, and the backlogs of follow-up work a cycle left unfinished.
//
// Ownership and threads. One runtime per running account; its account task owns it and is
// the only code that touches it, one operation at a time (an operation keeps that access
// across its waits). Three members are shared and carry their own guards: `urgent_queue`
// (its mutex; the account's handle in the shell pushes through a second reference),
// `opqueue` (the queue's own mutex, shared by every account) and `store` (the store mutex,
// jobs on the blocking pool).
//
// Life. `create` builds a runtime with every backlog empty; the account task's start-up
// then completes it before the first cycle (sync window, store writer, resend recovery,
// the durable queue, the placeholder flag, then `resume_from` for each stored cursor).
// Starting an account again builds a fresh runtime: nothing carries over.
//
// The operations of the sync side and of task execution are members declared in the
// marked sections below, each defined in its own source file.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/offline_op_queue.h"
#include "account/sync_outcome.h"  // the sync side's results
#include "core/protocol/account.h"
#include "core/provider/cursor.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/provider/provider.h"
#include "core/provider/task.h"
#include "core/result.h"
#include "core/rules/local_rule.h"
#include "core/runtime.h"
#include "sending/send_journal.h"
#include "store/mail_records.h"
#include "store/resend_jobs.h"
#include "sync/delta.h"
#include "sync/folder_discovery.h"
#include "writer/sink.h"
#include "writer/store_jobs_runtime.h"
#include "writer/store_writer.h"

namespace orlin::account {

// The key of a mailbox's cursor in `AccountRuntime::cursors`: the account id, U+001F (unit
// separator) and the mailbox name, nothing else.
std::string cursor_key(std::string_view account_id, std::string_view mailbox);

// The mailbox a cursor belongs to: an IMAP cursor's mailbox; a Graph cursor's folder, or
// "INBOX" without one; "INBOX" for a Gmail cursor.
std::string cursor_mailbox(const core::SyncCursor& cursor);

// The role of a mailbox by its well-known name, compared whole after an ASCII-only
// lower-casing: inbox; sent, sent mail, sent items; drafts; spam, junk, junk email; trash,
// deleted items; archive. Any other name is a custom role carrying the name exactly as
// given. Never the role "all".
core::FolderRole well_known_role(std::string_view mailbox);

// Each name, unchanged, mapped to its `well_known_role`.
std::map<std::string, core::FolderRole> default_scope_roles(const std::vector<std::string>& names);

// A thread of a mailbox's first batch held back for a later cycle, with the cursor of the
// batch that produced it.
struct BackfillItem {
  std::string mailbox;
  core::ThreadHeader header;
  core::SyncCursor cursor;
  bool operator==(const BackfillItem&) const = default;
};

// A thread whose bodies must be fetched again, with the mailbox whose sync queued it.
struct BackfillItemHeader {
  std::string mailbox;
  core::ThreadHeader header;
  bool operator==(const BackfillItemHeader&) const = default;
};

// One urgent single-thread fetch asked by the host.
struct UrgentFetch {
  std::uint64_t request_id = 0;
  core::ThreadId thread_id;
  bool operator==(const UrgentFetch&) const = default;
};

// The urgent fetches of one account, first in first out, shared between the account's
// runtime (which takes them) and its handle in the shell (which pushes). Any thread.
class UrgentQueue {
 public:
  void push(UrgentFetch fetch) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(fetch));
  }
  // The oldest fetch, or none.
  std::optional<UrgentFetch> pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    UrgentFetch f = std::move(items_.front());
    items_.pop_front();
    return f;
  }
  // Every fetch queued now, oldest first; the queue is left empty.
  std::vector<UrgentFetch> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<UrgentFetch> out(std::make_move_iterator(items_.begin()),
                                 std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Removes every fetch of `request_id`, keeping the others in order; how many went.
  std::size_t remove_request(std::uint64_t request_id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(items_, [&](const UrgentFetch& f) { return f.request_id == request_id; });
  }

 private:
  mutable std::mutex mutex_;
  std::deque<UrgentFetch> items_;  // guarded by mutex_
};

using UrgentQueuePtr = std::shared_ptr<UrgentQueue>;

inline constexpr auto kRediscoveryInterval = std::chrono::seconds(600);
// How long a quota the server reported is reported again instead of asked anew. A first
// sync runs a cycle per window, back to back, and a server may answer GETQUOTAROOT by
// summing the whole mailbox (80-140 ms at 100,000 messages, hundreds of times per sync).
inline constexpr auto kQuotaReuse = std::chrono::seconds(60);
inline constexpr std::size_t kDefaultSyncWindow = 200;
inline constexpr std::string_view kInMemoryQueueOpenFailed = "in-memory offline op queue open";

// Who asked for a task: the host directly, or the engine itself (a released schedule, a
// recovered resend, a rule).
enum class TaskOrigin { Host, Engine };

class AccountRuntime {
 public:
  using Instant = core::Clock::TimePoint;

  // The runtime of `summary`'s account over `provider`, every field at its initial value.
  // Touches neither the mail store nor the network. Fails only when the in-memory offline
  // queue cannot be opened, with "in-memory offline op queue open" (an internal error the
  // caller cannot recover from).
  static Result<std::unique_ptr<AccountRuntime>, std::string> create(core::MailProviderPtr provider,
                                                                     core::AccountSummary summary);

  // Seeds one stored cursor before the first cycle: stored under its mailbox's key
  // (replacing one there), made the cursor template, the mailbox marked resumed.
  void resume_from(core::SyncCursor cursor);

  const std::string& account_id() const { return summary.account_id.text; }

  // ---- the record (see each field's comment for who maintains it) ----

  core::MailProviderPtr provider;
  sync::ThreadStore threads;
  sync::FolderDiscoveryTracker folder_discovery;
  sync::CursorStore cursors;  // keyed by cursor_key
  core::AccountSummary summary;
  std::vector<std::string> scope_mailboxes{"INBOX", "Sent"};  // synced each cycle, in order
  std::map<std::string, core::FolderRole> scope_roles;
  std::optional<core::SyncCursor> cursor_template;
  std::vector<BackfillItem> backfill_queue;
  std::set<std::string> resumed_mailboxes;
  std::optional<writer::StoreWriter> store;
  std::vector<core::ThreadHeader> attach_meta_retry;  // no thread twice
  std::map<core::ThreadId, std::uint32_t> attach_meta_attempts;
  std::set<core::ThreadId> attach_meta_given_up;
  std::set<core::ThreadId> attach_meta_noted;
  std::optional<store::MissingBodyRow> attach_meta_page_cursor;
  std::set<std::string> seen_labels;
  std::set<std::string> noted_labels;
  // Folders whose messages a fetch left for their first pass (body_enrichment.cpp), each
  // with the discovery time when it was first left for and the threads left owed them: once
  // the folder's pass has begun, or a discovery since has not found it, those threads are
  // queued for a fetch and the stored backlogs are read again, instead of waiting for the
  // backlog's recheck.
  struct AwaitedFirstPass {
    core::FolderRole folder;
    std::optional<Instant> noted;
    std::vector<core::ThreadHeader> threads;
  };
  std::vector<AwaitedFirstPass> first_pass_awaited;
  std::vector<BackfillItemHeader> body_retry;  // no (mailbox, thread) pair twice
  std::set<std::string> body_retry_exhausted;
  std::map<std::string, store::MissingBodyRow> body_retry_page_cursor;
  std::map<std::string, std::uint64_t> body_retry_idle_cycles;
  // The first body fetch of the current cycle that failed (not for a thread gone from the
  // server), for the status its mailbox passes end with.
  std::optional<core::ProviderError> body_fetch_failure;
  std::map<std::string, std::set<core::ThreadId>> resync_seen;
  std::set<std::string> resync_seen_loaded;
  // The stored re-seen sets of the mailboxes not loaded yet, read from the store once per
  // runtime (a read walks every bookkeeping row of the account, the IMAP index shards
  // included). Only a mailbox's own sync writes its set, and it loads the set first, so
  // what is held here is what the store holds. Absent until the read succeeds.
  std::optional<std::map<std::string, std::vector<std::string>>> resync_seen_stored;
  OfflineOpQueuePtr opqueue;
  std::map<std::string, std::string> draft_ids;
  std::vector<store::ResendJob> resend_jobs;
  std::map<std::string, std::uint32_t> folder_failures;     // saturating
  std::vector<core::LocalMessageFacts> local_rule_backlog;  // at most 500, oldest first
  UrgentQueuePtr urgent_queue = std::make_shared<UrgentQueue>();
  core::Clock::Duration rediscovery_interval = kRediscoveryInterval;
  std::optional<Instant> last_discovery;
  // The last quota the provider reported and when it was read; a failed read clears it.
  std::optional<std::pair<Instant, core::MailboxQuota>> last_quota;
  std::size_t sync_window = kDefaultSyncWindow;
  std::optional<std::string_view> tree_failure_logged;  // a static error class word
  std::uint32_t auth_failures = 0;                      // saturating
  std::uint32_t refresh_unreachable_cycles = 0;
  bool discovered = false;
  bool attach_meta_scan_done = false;
  bool rediscovery_requested = false;
  bool auth_required_reported = false;
  bool ids_migrated = false;
  bool placeholder_start = false;

  // ==== sync side: fields ====
  // Times folder discovery (monotonic) and its store marker (wall clock); never null.
  core::Clock* clock = &core::real_clock();
  // ==== end of sync side: fields ====

  // ==== task execution side: fields ====
  // The content digest of the bytes last saved for each draft through this runtime. In
  // memory only: after a restart a draft must be saved again before it can be sent.
  std::map<std::string, std::string> saved_draft_digests;
  // ==== end of task execution side: fields ====

  // ==== sync side: operations ====
  // Each is awaited by the account task that owns the runtime; none runs beside another.
  // Failures that must not stop a sync are reported (standard error, events) and not
  // returned. `sink` and the runtime must outlive the await. (sync_cycle.cpp and the
  // files named below.)

  // One sync cycle: discovery when due, the identifier migration, replay, owed local
  // rules, the quota report, then held-back threads or every mailbox. An error ends the
  // cycle ("INBOX" failed, the migration failed, a landing failed, or every mailbox failed
  // on credentials).
  boost::asio::awaitable<Result<SyncCycleOutcome, core::ProviderError>> sync_cycle(
      const writer::EventSink& sink);
  // The provider's push wait, unchanged.
  boost::asio::awaitable<Result<core::PushOutcome, core::ProviderError>> wait_for_push(
      std::chrono::milliseconds max_wait);
  // Counts an authentication failure; the line and the `auth_required` event come once
  // per streak (a good cycle ends the streak).
  void record_auth_failure(const core::ProviderError& error, const writer::EventSink& sink);
  boost::asio::awaitable<Result<void, core::ProviderError>> ensure_graph_ids_migrated(
      std::string account_id, const writer::EventSink& sink);
  boost::asio::awaitable<void> emit_mailbox_quota(std::string account_id,
                                                  const writer::EventSink& sink);

  // Folder discovery (scope_discovery.cpp): the authentication failure of the scope
  // listing, if any, for the cycle to keep.
  boost::asio::awaitable<std::optional<core::ProviderError>> discover_scopes(
      const writer::EventSink& sink, std::string account_id);

  // Backfill landing (backfill_landing.cpp): at most `sync_window` held-back threads.
  boost::asio::awaitable<Result<SyncCycleOutcome, core::ProviderError>> land_backfill(
      const writer::EventSink& sink, std::string account_id);
  boost::asio::awaitable<Result<void, core::ProviderError>> land_backfill_group(
      BackfillGroup group, std::string account_id, const writer::EventSink& sink);

  // A read of a mailbox's stored body backlog, started ahead of the pass that takes it in.
  using BodyRetryRead = core::JoinHandle<store::StoreResult<writer::store_jobs::BodyRetryPage>>;

  // Per-mailbox sync (mailbox_sync.cpp). `index` of `count` mailboxes this cycle. With
  // `backlog_read`, the read of the mailbox's stored body backlog the cycle started for it
  // (see start_backlog_reads); without, the pass starts its own when one is due.
  boost::asio::awaitable<Result<MailboxSyncOutcome, core::ProviderError>> sync_one_mailbox(
      std::string account_id, const writer::EventSink& sink, std::string mailbox,
      std::uint32_t index, std::uint32_t count,
      std::optional<BodyRetryRead> backlog_read = std::nullopt);
  // Forgets the mailbox's resume state and arms a resync reconcile.
  CursorRestart reset_mailbox_cursor(std::string_view key, std::string_view mailbox);
  // A first cursor of the kind of `cursor_template` (none for Gmail or no template).
  std::optional<core::SyncCursor> initial_cursor_for(std::string_view mailbox) const;
  // The backfill step the cycles ask the provider for after this pass of `mailbox`, when
  // the next pass is one: see mailbox_sync.cpp.
  std::optional<core::SyncCursor> next_backfill_step(const std::string& account_id,
                                                     const std::string& mailbox,
                                                     const core::SyncCursor& new_cursor,
                                                     bool pass_unfinished) const;

  // Resync reconciliation (resync_reconcile.cpp).
  boost::asio::awaitable<void> hydrate_resync_seen(std::string mailbox);
  boost::asio::awaitable<void> persist_resync_seen(std::string mailbox,
                                                   std::vector<core::ThreadHeader> headers);
  boost::asio::awaitable<void> reconcile_after_resync(std::string mailbox, core::SyncCursor cursor,
                                                      const writer::EventSink& sink);
  boost::asio::awaitable<void> disarm_resync_seen(std::string mailbox);

  // Body enrichment and the retry backlogs (body_enrichment.cpp). With `window`, its batch
  // is stored with the first chunk of bodies (alone when no body came).
  boost::asio::awaitable<Result<void, core::ProviderError>> enrich_bodies(
      std::string account_id, std::string mailbox, core::SyncCursor cursor,
      std::vector<core::ThreadHeader> headers, const writer::EventSink& sink,
      HeldWindow* window = nullptr);
  boost::asio::awaitable<Result<EnrichedChunk, core::ProviderError>> flush_enrichment_chunk(
      std::vector<core::ThreadHeader> headers, std::vector<core::Message> messages,
      std::string account_id, std::string mailbox, core::SyncCursor cursor,
      const writer::EventSink& sink, HeldWindow* window = nullptr);
  // For a provider that names each fetched message's folder (Graph reads a thread across
  // every folder): drops the messages held in a folder whose passes have not begun (a
  // synced folder other than `mailbox` that holds no cursor yet, or one the provider names
  // that no scope holds yet), counting them in their thread's header; drops, uncounted, the
  // messages of folders that no sync follows; and gives each header whose kept messages all
  // name a folder the labels of the synced folders holding them.
  FolderPlacement place_by_folder(std::string_view account_id, std::string_view mailbox,
                                  std::vector<core::ThreadHeader>& headers,
                                  std::vector<core::Message>& messages) const;
  // Notes the folders a fetch left messages for (`FolderPlacement::awaited`): one that no
  // scope holds asks for one rediscovery.
  void await_first_passes(
      std::vector<std::pair<core::FolderRole, std::vector<core::ThreadHeader>>> folders);
  // At a cycle's start: when a folder messages were left for has begun its pass, or left
  // the scope, the threads left owed it are queued for a fetch in their home mailboxes, and
  // the stored body backlogs of every mailbox are read again from their newest.
  void recheck_owed_after_first_passes(std::string_view account_id);
  // The threads of a pass whose stored messages, all there with their bodies, can take the
  // change without a body fetch: each message takes the read and star state the provider
  // kept from its pass (`MailProvider::message_states`), or, from a provider that keeps
  // none, the state the thread totals settle for a header in `totals_only` (one that
  // changed only its read or star state). Written a chunk of threads per store transaction
  // and announced; the ids of the threads settled. The others still owe their fetch.
  boost::asio::awaitable<Result<std::set<core::ThreadId>, core::ProviderError>>
  apply_flag_changes(std::string account_id, std::vector<core::ThreadHeader> headers,
                     std::set<core::ThreadId> totals_only, core::SyncCursor cursor,
                     const writer::EventSink& sink);
  // The threads among `gone` (whose fetch found nothing of them on the server) that the
  // store holds without any message row, deleted and announced removed. Threads with stored
  // messages are left to the passes.
  boost::asio::awaitable<Result<void, core::ProviderError>> remove_gone_threads(
      std::string account_id, std::string mailbox, core::SyncCursor cursor,
      std::vector<core::ThreadId> gone, const writer::EventSink& sink);
  // Queued retries as the store holds their threads now: a thread's header (labels included)
  // is the stored one, whatever it was when queued, and a thread the store no longer holds
  // is dropped. None when the store cannot be read.
  boost::asio::awaitable<std::optional<std::vector<core::ThreadHeader>>> stored_retry_headers(
      std::string account_id, std::vector<core::ThreadHeader> retries);
  // The headers among `headers` whose threads the store does not hold whole yet (fewer
  // message rows than counted, or a row without its body). Empty when the store cannot tell.
  boost::asio::awaitable<std::vector<core::ThreadHeader>> owed_among(
      std::string account_id, std::vector<core::ThreadHeader> headers);
  void queue_body_retry(const std::string& mailbox, core::ThreadHeader header);
  std::vector<core::ThreadHeader> take_body_retry(const std::string& mailbox);
  boost::asio::awaitable<void> hydrate_body_retry(std::string account_id, std::string mailbox);
  // hydrate_body_retry in two halves, so that the store reads the page while the caller
  // waits on something else (the mailbox's pass): the read started, or none when there is
  // nothing to read (the mailbox is then marked exhausted), and the page taken in.
  std::optional<BodyRetryRead> start_body_retry_read(const boost::asio::any_io_executor& ex,
                                                     const std::string& account_id,
                                                     const std::string& mailbox);
  boost::asio::awaitable<void> take_body_retry_read(std::string account_id, std::string mailbox,
                                                    BodyRetryRead read);
  // Whether a mailbox's pass reads its stored backlog: not after the backlog came up empty
  // (until the recheck), nor while enough of it is queued.
  bool body_retry_read_due(const std::string& mailbox) const;
  // Starts the backlog read of every mailbox of the cycle whose read is due, after loading the
  // account's resync record (a store read the first pass would otherwise queue behind them),
  // so that the store reads them while the quota and the passes ask the server.
  boost::asio::awaitable<std::map<std::string, BodyRetryRead>> start_backlog_reads(
      std::string account_id, std::vector<std::string> mailboxes);
  void queue_attach_meta_retry(core::ThreadHeader header);
  std::optional<std::string> attach_meta_give_up_note(std::string_view account_id,
                                                      std::string_view mailbox,
                                                      const core::ThreadId& thread_id,
                                                      bool inline_pictures);

  // Urgent fetches (urgent_fetch.cpp): served until the queue is empty.
  boost::asio::awaitable<void> service_urgent_fetches(const writer::EventSink& sink);
  boost::asio::awaitable<Result<std::vector<core::Message>, core::ProviderError>> fetch_thread_now(
      core::ThreadId thread_id, const writer::EventSink& sink);
  // One provider pass with at most one reconnect.
  boost::asio::awaitable<Result<core::SyncBatch, core::ProviderError>> fetch_batch(
      std::string scope, std::optional<core::SyncCursor> cursor);
  void note_batch_labels(const core::SyncBatch& batch);
  std::string home_mailbox_for(const core::ThreadHeader& header) const;

  // Local rules after sync (local_rules_after_sync.cpp).
  boost::asio::awaitable<void> apply_local_rules(std::vector<core::LocalMessageFacts> facts,
                                                 std::string account_id,
                                                 const writer::EventSink& sink);
  void owe_local_rule_retry(const std::string& account_id,
                            std::vector<core::LocalMessageFacts> facts,
                            const writer::EventSink& sink);

  // Attachment-details backfill (attach_meta_backfill.cpp).
  boost::asio::awaitable<void> hydrate_attach_meta_retry(std::string mailbox);
  boost::asio::awaitable<Result<void, core::ProviderError>> attach_meta_backfill_pass(
      std::string mailbox, core::SyncCursor cursor, const writer::EventSink& sink);
  // ==== end of sync side: operations ====

  // ==== task execution side: operations ====
  // Each runs inside the account task, one at a time; `sink` and the runtime must outlive
  // the await. Queue errors leave as ProviderError::Store with the store error's text.
  // (task_execution.cpp, queue_replay.cpp, resend_jobs.cpp, send_rail.cpp,
  // draft_discard.cpp, store_send_journal.cpp.)

  // One mail task: a draft discard through its gate, a message-level task through the
  // offline queue (success also when it waits in the queue), anything else unqueued. A send
  // the host asked for directly withdraws the draft's scheduled send once the send path has
  // accepted it (a refused send leaves the schedule as it was).
  boost::asio::awaitable<Result<void, core::ProviderError>> execute(
      core::MailTask task, const writer::EventSink& sink, TaskOrigin origin = TaskOrigin::Engine);
  // One server call, reconnecting once when the session was lost (never re-sending a send:
  // a lost session during a send is reported as uncertain). A send runs with the account's
  // send journal current, and is refused without one.
  boost::asio::awaitable<Result<void, core::ProviderError>> execute_remote_with_safety_net(
      core::MailTask task, const writer::EventSink& sink);
  // Records a star the server accepted in the local store; other tasks: nothing.
  boost::asio::awaitable<void> write_through_accepted_star(core::MailTask task);
  // `offline_op_failed` for a Failed or Dead class; nothing for Retry.
  void emit_offline_op_failed(const writer::EventSink& sink, std::int64_t op_id,
                              const core::MailTask* task, FailureClass cls,
                              const std::string& error) const;
  boost::asio::awaitable<Result<core::CreatedRule, core::ProviderError>> create_rule(
      core::MailRule rule);
  boost::asio::awaitable<Result<void, core::ProviderError>> delete_rule(std::string rule_id);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>, core::ProviderError>> fetch_attachment(
      core::MessageId message_id, std::string attachment_id);

  // Replays the account's queued chains in order (only the due ones unless `replay_all`).
  boost::asio::awaitable<void> replay_opqueue_chains(const writer::EventSink& sink,
                                                     bool replay_all = false);
  // Carries out one queued operation; true when it is finished and its chain may go on.
  boost::asio::awaitable<bool> replay_one_op(store::OpQueueRow row, const writer::EventSink& sink);
  // Connects again, refreshes the send-as identities, then replays every chain.
  boost::asio::awaitable<Result<void, core::ProviderError>> reconnect(
      const writer::EventSink& sink);
  // The provider's connect with the account's send journal current.
  boost::asio::awaitable<Result<void, core::ProviderError>> connect_journaled();
  // The runtime with `jobs` as its pending resend jobs (the previous list dropped).
  static std::unique_ptr<AccountRuntime> with_resend_recovery(std::unique_ptr<AccountRuntime> rt,
                                                              std::vector<store::ResendJob> jobs);

  // Resend jobs: close a job after its replacement was attempted (queueing the removal of
  // the replaced draft when the replacement reached the server), fail it, or fail it and
  // answer the task with the reason.
  boost::asio::awaitable<Result<void, core::ProviderError>> finish_resend(std::string draft_id);
  boost::asio::awaitable<Result<void, core::ProviderError>> fail_resend(std::string draft_id,
                                                                        std::string reason);
  boost::asio::awaitable<Result<void, core::ProviderError>> refuse_resend(std::string draft_id,
                                                                          std::string reason);

  // Saves, sends under the confirmation gate, and passes other unqueued tasks through.
  boost::asio::awaitable<Result<void, core::ProviderError>> execute_unqueued(
      core::MailTask task, const writer::EventSink& sink, TaskOrigin origin);
  // Whether the draft is a confirmed replacement, checked and re-saved for sending.
  boost::asio::awaitable<Result<bool, core::ProviderError>> prepare_resend(
      std::string draft_id, std::string intent, const writer::EventSink& sink);

  // Deletes a draft's server copies and local rows, unless a send of it is unsettled.
  boost::asio::awaitable<Result<void, core::ProviderError>> discard_draft(
      std::string draft_id, const writer::EventSink& sink);

  // A new journal of this account over the store writer; none without one.
  sending::SendJournalPtr send_journal() const;
  // ==== end of task execution side: operations ====

  AccountRuntime(core::MailProviderPtr p, core::AccountSummary s, OfflineOpQueuePtr queue);
};

using AccountRuntimePtr = std::unique_ptr<AccountRuntime>;

}  // namespace orlin::account
