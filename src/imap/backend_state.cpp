// The IMAP backend's state: construction, the folder map, roles and delimiter, the one-time
// loading of the persisted index, forgetting a mailbox, and the small account operations
// (disconnect, listings, quota, re-login, push wait, send warnings, the sync entry).
#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "core/text.h"
#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"

namespace orlin::imap {

using backend_detail::mapped;
using core::ProviderError;

namespace {

// The server tells about new mail in the inbox; the other mailboxes wait for the next cycle.
constexpr std::string_view kPushMailbox = "INBOX";

// Whether the mailbox now holds something the last sync pass did not see: a new UIDVALIDITY,
// mail past the covered UIDNEXT, or (with CONDSTORE) any change above the covered
// modification sequence, which counts flag changes and expunges too (RFC 7162 §3.1.1).
bool moved_since(const MailboxStatus& synced, const MailboxStatus& now) {
  if (now.uid_validity != synced.uid_validity || now.uid_next > synced.uid_next) return true;
  return synced.highest_modseq && now.highest_modseq && *now.highest_modseq > *synced.highest_modseq;
}

}  // namespace

ImapBackend::ImapBackend(const boost::asio::any_io_executor& ex, core::AccountId account_id,
                         std::shared_ptr<ImapSession> session, std::shared_ptr<SmtpSubmission> smtp)
    : account_id_(std::move(account_id)),
      session_(std::move(session)),
      smtp_(std::move(smtp)),
      index_(account_id_.text),
      ex_(ex),
      push_wake_(ex) {}

ImapBackend::~ImapBackend() = default;

std::shared_ptr<ImapBackend> build_imap_backend(const boost::asio::any_io_executor& ex,
                                                core::AccountId account_id, ImapConfig imap,
                                                ImapConfig smtp, auth::AccountTrustPtr trust,
                                                core::Clock& clock, std::size_t sync_window,
                                                ImapIndexStorePtr index_store) {
  auto session = std::make_shared<AsyncImapSession>(ex, std::move(imap), SessionOptions{&clock});
  session->with_trust(trust);
  auto submission = std::make_shared<AccountSmtp>(std::move(smtp), std::move(trust), clock);
  auto backend = std::make_shared<ImapBackend>(ex, std::move(account_id), std::move(session),
                                               std::move(submission));
  backend->set_sync_window(sync_window);
  backend->attach_index_store(std::move(index_store));
  return backend;
}

std::string ImapBackend::published(std::string_view key) const {
  return ids::published_message_id(account_id_.text, key);
}

// ---- folders ----

ImapBackend::Op<std::shared_ptr<const FolderMap>> ImapBackend::folder_map() {
  {
    std::lock_guard lock(folders_mutex_);
    if (folders_) co_return folders_;
  }
  Result<std::vector<MailboxEntry>, SessionError> listed;
  {
    auto guard = co_await session_lock_.lock();
    listed = co_await session_->list_mailboxes_special_use();
  }
  if (!listed) co_return fail(to_provider_error(listed.error()));
  auto built = std::make_shared<const FolderMap>(FolderMap::build(*listed));
  std::lock_guard lock(folders_mutex_);
  // A caller that filled the cell meanwhile wins; the map just built is dropped.
  if (!folders_) folders_ = std::move(built);
  co_return folders_;
}

void ImapBackend::invalidate_folder_map() {
  std::lock_guard lock(folders_mutex_);
  folders_.reset();
}

ImapBackend::Op<std::string> ImapBackend::resolve_role(core::FolderRole role) {
  CO_TRY(auto map, co_await folder_map());
  auto name = map->resolve(role);
  if (name || !role.is_custom()) co_return name;
  // A folder created since the map was built (by this backend or another client): list
  // once more before giving up.
  invalidate_folder_map();
  CO_TRY(auto fresh, co_await folder_map());
  co_return fresh->resolve(role);
}

boost::asio::awaitable<core::FolderRole> ImapBackend::mailbox_role(std::string mailbox) {
  auto map = co_await folder_map();
  if (map) co_return (*map)->role_for(mailbox);
  co_return mailbox_to_role(mailbox);
}

boost::asio::awaitable<std::string> ImapBackend::mailbox_delimiter() {
  Result<std::vector<MailboxEntry>, SessionError> listed;
  {
    auto guard = co_await session_lock_.lock();
    listed = co_await session_->list_mailboxes_special_use();
  }
  if (!listed) co_return std::string(".");
  for (const auto& entry : *listed) {
    if (!entry.delimiter) continue;
    // The first character that is not white space (the delimiter is one ASCII character
    // in every server seen; RFC 3501 §6.3.8 QUOTED-CHAR).
    const std::string_view d = core::trim_white_space(*entry.delimiter);
    if (!d.empty()) co_return std::string(d.substr(0, 1));
  }
  co_return std::string(".");
}

// ---- index loading and forgetting ----

ImapBackend::Op<void> ImapBackend::ensure_index_loaded() {
  if (!index_store_) co_return Result<void, ProviderError>();
  auto guard = co_await index_loaded_lock_.lock();
  if (index_loaded_) co_return Result<void, ProviderError>();
  // Each page of the stored index goes into the index as it comes, so the load holds the
  // index and one page, never the account's whole stored form. The index lock is taken a
  // page at a time: in between, whoever takes it sees loaded messages not threaded yet
  // (before the load it saw none); what needs them threaded awaits this load first.
  auto seeding = index_.begin_seed();
  auto loaded = co_await index_store_->load_paged([&](std::vector<PersistedMailbox> page) {
    std::lock_guard index_lock(index_mutex_);
    seeding.add(std::move(page));
  });
  if (!loaded) {
    std::lock_guard index_lock(index_mutex_);
    std::move(seeding).abandon();
    co_return fail(std::move(loaded).error());
  }
  std::vector<UnreadableMailbox> unreadable;
  {
    std::lock_guard index_lock(index_mutex_);
    unreadable = std::move(seeding).finish();
    {
      std::lock_guard copy_lock(copy_mutex_);
      index_.for_each_live_copy(
          [&](std::string_view mailbox, std::uint32_t uid, std::string_view key) {
            copy_cache_.add_digest(ids::message_digest(account_id_.text, key), mailbox, uid);
          });
    }
    for (const auto& m : index_.moved_copies()) {
      moved_copies_.restore(published(m.key), m.mailbox, m.uid, m.destination);
    }
  }
  // A stored mailbox that cannot be read is cleared, so the next pass of that mailbox
  // rebuilds it from the server instead of blocking the whole account on a bad entry.
  for (const auto& bad : unreadable) {
    CO_TRY_VOID(co_await index_store_->clear(bad.mailbox));
  }
  {
    std::lock_guard index_lock(index_mutex_);
    std::lock_guard heads_lock(heads_mutex_);
    // What passes answered without the index confirmed, for the mailboxes the store held
    // nothing of (the stored validity of the others stands).
    for (const auto& [mailbox, validity] : unloaded_validity_) {
      if (!index_.validity(mailbox)) index_.flushed(mailbox, validity, 0);
    }
    unloaded_validity_.clear();
    index_loaded_ = true;
    stored_heads_.reset();
  }
  co_return Result<void, ProviderError>();
}

void ImapBackend::load_index_in_background() {
  if (!index_store_) return;
  std::shared_ptr<ImapBackend> self = weak_from_this().lock();
  if (!self) return;  // not shared: whoever needs the index loads it
  {
    std::lock_guard lock(heads_mutex_);
    if (index_loaded_ || index_load_running_) return;
    index_load_running_ = true;
  }
  // The task holds the backend until the load ends. On the backend's own executor, not the
  // caller's strand, so the account's coroutines are not queued behind it.
  core::spawn(ex_, [](std::shared_ptr<ImapBackend> backend) -> boost::asio::awaitable<void> {
    // A failure is the next pass's to report: it loads again.
    (void)co_await backend->ensure_index_loaded();
    std::lock_guard lock(backend->heads_mutex_);
    backend->index_load_running_ = false;
  }(std::move(self)));
}

ImapBackend::Op<std::optional<std::vector<StoredMailbox>>> ImapBackend::stored_mailboxes_unloaded() {
  using Heads = std::optional<std::vector<StoredMailbox>>;
  if (!index_store_) co_return Heads();
  // Nothing writes the stored index while it is not loaded (every write goes through the
  // loaded index), so one answer holds until the load ends: also while a load is under way,
  // which is not waited for here.
  {
    std::lock_guard lock(heads_mutex_);
    if (index_loaded_) co_return Heads();
    if (stored_heads_) co_return stored_heads_;
  }
  auto guard = co_await index_loaded_lock_.lock();
  {
    std::lock_guard lock(heads_mutex_);
    if (index_loaded_) co_return Heads();
    if (stored_heads_) co_return stored_heads_;
  }
  // A store that cannot answer leaves it to the load, which reports what is wrong.
  auto heads = co_await index_store_->mailbox_heads();
  if (!heads || !*heads) co_return Heads();
  std::lock_guard lock(heads_mutex_);
  stored_heads_ = std::move(**heads);
  co_return stored_heads_;
}

ImapBackend::Op<void> ImapBackend::forget_mailbox(std::string mailbox) {
  {
    std::lock_guard lock(index_mutex_);
    index_.clear_mailbox(mailbox);
  }
  {
    std::lock_guard lock(copy_mutex_);
    copy_cache_.forget_mailbox(mailbox);
  }
  if (index_store_) co_return co_await index_store_->clear(std::move(mailbox));
  co_return Result<void, ProviderError>();
}

// ---- copy cache primitives ----

void ImapBackend::add_cached_locked(std::string_view message_id, std::string_view mailbox,
                                    std::uint32_t uid) {
  copy_cache_.add(message_id, mailbox, uid);
}

void ImapBackend::remove_cached_locked(std::string_view message_id, std::string_view mailbox,
                                       std::uint32_t uid) {
  copy_cache_.remove(message_id, mailbox, uid);
}

std::vector<CopyLocation> ImapBackend::cached_copies(std::string_view message_id) {
  std::lock_guard lock(copy_mutex_);
  return copy_cache_.find(message_id);
}

// ---- account operations ----

ImapBackend::Op<void> ImapBackend::disconnect() {
  std::map<std::string, std::shared_ptr<BackfillLane>, std::less<>> lanes;
  {
    std::lock_guard lock(lanes_mutex_);
    lanes.swap(lanes_);
  }
  for (auto& [mailbox, lane] : lanes) co_await log_out_lane(lane);
  auto guard = co_await session_lock_.lock();
  co_await session_->logout();
  co_return Result<void, ProviderError>();
}

ImapBackend::Op<void> ImapBackend::refresh_token() {
  // IMAP accounts have no access token: logging in again is the refresh.
  auto guard = co_await session_lock_.lock();
  co_return mapped(co_await session_->login());
}

boost::asio::awaitable<core::SubmissionProbe> ImapBackend::probe_submission() {
  auto guard = co_await session_lock_.lock();
  co_return co_await smtp_->smtp_probe();
}

ImapBackend::Op<std::vector<core::ProviderFolder>> ImapBackend::list_folders() {
  Result<std::vector<std::string>, SessionError> names;
  {
    auto guard = co_await session_lock_.lock();
    names = co_await session_->list_mailboxes();
  }
  if (!names) co_return fail(to_provider_error(names.error()));
  std::vector<core::ProviderFolder> out;
  for (auto& name : *names) {
    core::FolderRole role = mailbox_to_role(name);
    out.push_back(core::ProviderFolder{std::move(name), std::move(role)});
  }
  co_return out;
}

ImapBackend::Op<std::vector<core::SyncScope>> ImapBackend::list_sync_scopes() {
  Result<std::vector<MailboxEntry>, SessionError> listed;
  {
    auto guard = co_await session_lock_.lock();
    listed = co_await session_->list_mailboxes_special_use();
  }
  if (!listed) co_return fail(to_provider_error(listed.error()));
  auto scopes = sync_scopes_of(*listed);
  // Each discovery refreshes the map, so a folder another client renamed, created or
  // deleted is seen by the next task and search, not only after a restart.
  std::shared_ptr<const FolderMap> previous;
  {
    std::set<std::string, std::less<>> names;
    for (const auto& entry : *listed) names.insert(entry.name);
    std::lock_guard lock(folders_mutex_);
    previous = std::exchange(folders_, std::make_shared<const FolderMap>(FolderMap::build(*listed)));
    forgotten_since_discovery_.clear();
    std::erase_if(replaced_, [&](const auto& entry) { return !names.contains(entry.first); });
    discovered_listing_ = std::move(names);
  }
  if (!index_store_) co_return scopes;
  // A mailbox the index still holds but the server no longer lists keeps its scope until
  // its pass finds it gone (forget_gone_mailbox): otherwise its threads would keep its label
  // in the store for ever, since nothing would sync that mailbox again.
  // Without the index the listing still answers; the check waits for the next discovery.
  // An index not loaded yet is not loaded for this: the stored mailboxes answer (one that
  // holds only expunged or moved copies included, whose pass then finds it gone).
  std::set<std::string, std::less<>> held;
  auto stored = co_await stored_mailboxes_unloaded();
  if (stored && *stored) {
    for (const auto& m : **stored) held.insert(m.mailbox);
  } else {
    if (!co_await ensure_index_loaded()) co_return scopes;
    std::lock_guard lock(index_mutex_);
    index_.for_each_live_copy([&](std::string_view mailbox, std::uint32_t, std::string_view) {
      if (!held.contains(mailbox)) held.emplace(mailbox);
    });
  }
  for (const auto& name : held) {
    const bool listed_now = std::any_of(scopes.begin(), scopes.end(), [&](const auto& s) {
      return s.scope_key == name;
    });
    if (listed_now) continue;
    core::SyncScope s;
    s.scope_key = name;
    s.display_name = mailbox_display_name(name);
    s.role = previous ? previous->role_for(name) : mailbox_to_role(name);
    s.selectable = true;
    scopes.push_back(std::move(s));
  }
  co_return scopes;
}

ImapBackend::Op<std::vector<core::SyncScope>> ImapBackend::list_folder_tree() {
  Result<std::vector<MailboxEntry>, SessionError> listed;
  {
    auto guard = co_await session_lock_.lock();
    listed = co_await session_->list_mailboxes_special_use();
  }
  if (!listed) co_return fail(to_provider_error(listed.error()));
  co_return sync_scopes_of(*listed);
}

ImapBackend::Op<core::MailboxQuota> ImapBackend::mailbox_quota() {
  auto guard = co_await session_lock_.lock();
  co_return mapped(co_await session_->mailbox_storage_quota());
}

ImapBackend::Op<core::PushOutcome> ImapBackend::wait_for_push(std::chrono::milliseconds max_wait) {
  // A pass that found nothing new leaves the index unloaded (a restarted daemon's first
  // cycle, say); it loads while the account waits anyway, so that the first change or read
  // does not wait for all of it. Beside the wait, not before it: a wake-up during the load
  // (of a large mailbox, seconds) ends the wait at once.
  load_index_in_background();
  bool idle = false;
  {
    auto guard = co_await session_lock_.lock();
    idle = co_await session_->supports_idle();
  }
  if (!idle) co_return core::PushOutcome::Unsupported;
  std::optional<MailboxStatus> synced;
  {
    std::lock_guard lock(synced_mutex_);
    if (auto it = synced_.find(kPushMailbox); it != synced_.end()) synced = it->second;
  }
  // When the session's last look at the mailbox (the pass's SELECT or STATUS) showed what
  // the pass covered, the wait's own SELECT compares with that same baseline: no SELECT of
  // its own here.
  if (synced && session_->last_seen(std::string(kPushMailbox)) != synced) {
    Result<MailboxStatus, SessionError> now;
    {
      auto guard = co_await session_lock_.lock();
      now = co_await session_->select(std::string(kPushMailbox));
    }
    if (!now) co_return fail(to_provider_error(now.error()));
    if (moved_since(*synced, *now)) co_return core::PushOutcome::Changed;
  }
  Result<bool, SessionError> changed;
  {
    auto guard = co_await session_lock_.lock();
    changed = co_await session_->wait_for_changes(
        std::string(kPushMailbox), std::chrono::duration_cast<core::Clock::Duration>(max_wait), push_wake_);
  }
  if (!changed) co_return fail(to_provider_error(changed.error()));
  co_return *changed ? core::PushOutcome::Changed : core::PushOutcome::Quiet;
}

void ImapBackend::interrupt_push() { push_wake_.notify(); }

std::vector<std::string> ImapBackend::take_send_warnings() {
  std::lock_guard lock(warnings_mutex_);
  std::vector<std::string> out(std::make_move_iterator(send_warnings_.begin()),
                               std::make_move_iterator(send_warnings_.end()));
  send_warnings_.clear();
  return out;
}

std::vector<std::string> ImapBackend::take_search_skips() {
  std::lock_guard lock(warnings_mutex_);
  return std::exchange(search_skips_, {});
}

void ImapBackend::push_send_warning(std::string text) {
  std::lock_guard lock(warnings_mutex_);
  if (send_warnings_.size() >= kMaxSendWarnings) send_warnings_.pop_front();
  send_warnings_.push_back(std::move(text));
}

void ImapBackend::warn_post_send(std::string_view draft_id, std::string_view detail) {
  std::string text = "account=" + account_id_.text + " draft=" + std::string(draft_id) +
                     ": message WAS SENT; post-send bookkeeping failed: " + std::string(detail);
  backend_detail::warn(text);
  push_send_warning(std::move(text));
}

void ImapBackend::report(bool live, std::string_view draft_id, std::string_view text) {
  if (live) {
    warn_post_send(draft_id, text);
  } else {
    backend_detail::warn("account=" + account_id_.text + " draft=" + std::string(draft_id) +
                         ": message WAS SENT; post-send bookkeeping failed: " + std::string(text));
  }
}

// ---- the sync entry ----

ImapBackend::Op<core::SyncBatch> ImapBackend::sync(std::optional<core::SyncCursor> cursor) {
  // The pass loads the index when it needs it: not for a mailbox unchanged since its cursor.
  CO_TRY(auto batch, co_await sync_mailbox(std::move(cursor)));
  const auto* imap = std::get_if<core::sync_cursor::Imap>(&batch.cursor);
  if (!imap) co_return batch;
  {
    // While a backfill is under way the cursor's modification sequence is the one of its
    // start, which says nothing about what this pass saw.
    std::lock_guard lock(synced_mutex_);
    if (imap->backfill_next_seq) {
      synced_.erase(imap->mailbox);
    } else {
      synced_[imap->mailbox] =
          MailboxStatus{imap->uid_validity, imap->uid_next, imap->highest_mod_seq};
    }
  }
  const std::string mailbox = imap->mailbox;
  const std::uint32_t validity = imap->uid_validity;
  {
    // A pass the stored mailboxes answered wrote nothing to the index, which may be loading
    // meanwhile: the validity the pass confirmed is recorded when the load ends.
    std::lock_guard lock(heads_mutex_);
    if (index_store_ && !index_loaded_) {
      unloaded_validity_.insert_or_assign(mailbox, validity);
      co_return batch;
    }
  }
  PendingChanges changes;
  {
    std::lock_guard lock(index_mutex_);
    if (!index_store_ || !index_.has_pending(mailbox)) {
      index_.flushed(mailbox, validity, index_.journal_mark());
      co_return batch;
    }
    changes = index_.pending(mailbox);
  }
  const std::uint64_t through = changes.through;
  if (index_store_->stores_sync_batches()) {
    // Written with the batch, in the transaction that stores its messages and cursor; the
    // journal keeps the changes until the caller says they are committed, so a batch the
    // store refused hands them over again with the next pass.
    batch.index_rows = core::SyncIndexRows{mailbox, validity, std::move(changes.upserts),
                                           std::move(changes.removals), through};
    {
      // The entries the index holds are of this UIDVALIDITY already: the bodies the window
      // brought are read from the cache under it before the batch is stored.
      std::lock_guard lock(index_mutex_);
      index_.flushed(mailbox, validity, 0);
    }
    co_return batch;
  }
  CO_TRY_VOID(co_await index_store_->apply(mailbox, validity, std::move(changes.upserts),
                                           std::move(changes.removals)));
  {
    std::lock_guard lock(index_mutex_);
    index_.flushed(mailbox, validity, through);
  }
  co_return batch;
}

void ImapBackend::index_rows_stored(const core::SyncIndexRows& rows) {
  std::lock_guard lock(index_mutex_);
  index_.flushed(rows.mailbox, rows.uid_validity, rows.through);
}

}  // namespace orlin::imap
