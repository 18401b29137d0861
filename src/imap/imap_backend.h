#pragma once
// `ImapBackend`: the mail provider of one IMAP/SMTP account.
//
// It owns the account's IMAP session (every command sequence under the backend's session
// lock), the lanes (further sessions over which large backfills are read), the account's
// `MessageIndex` (persisted through an optional `ImapIndexStore`), the cache of where each
// message's copies are, the record of moves this backend made, the draft bookkeeping of
// the send path, the folder map and the send warnings for the host.
//
// Identifiers: a message is published as "imap/" + ids::message_id(account, index key), a
// thread as "imap/" + the index's thread id. Every reader (sync headers, tasks, thread
// reads, the copy cache) uses these, so one message has one identifier everywhere.
//
// Locks. `session_lock_` (asynchronous) serialises the IMAP traffic of the account's
// session, and each lane's own lock that of the lane; both may be held across awaits.
// `index_loaded_lock_` (asynchronous) serialises the one-time index load. The blocking
// mutexes (index, copy cache, moved copies, drafts, warnings, lanes) are held only for
// memory work and never across an await; when several are held the order is index, then
// copy cache, then moved copies.
//
// Errors. Session failures become the provider error of the same class with the same text
// (`to_provider_error`). Operations never throw.
//
// Lifetime: the account task holds the backend through a shared pointer for the life of the
// account; its coroutines refer to `this` and must be awaited while that holder lives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "auth/token_source.h"
#include "core/provider/provider.h"
#include "core/runtime.h"
#include "imap/copy_cache.h"
#include "imap/fetch_record.h"
#include "imap/folder_map.h"
#include "imap/index_store.h"
#include "imap/message_index.h"
#include "imap/moved_copies.h"
#include "imap/session.h"
#include "imap/smtp_submit.h"
#include "imap/wake_signal.h"
#include "sending/send_journal.h"

namespace orlin::imap {

// Messages per first fill and per backfill step unless the factory configures another.
inline constexpr std::size_t kDefaultSyncWindow = 200;
// The index rebuild walks a mailbox in sequence windows of this many messages.
inline constexpr std::uint32_t kRebuildWindow = 500;
// Known messages whose flags are re-read per pass on a server without CONDSTORE: this many
// of the newest, and as many again of the older ones, a further chunk each pass, so that a
// change on any message is seen within a bounded number of passes.
inline constexpr std::size_t kFlagRereadCap = 50;
// Send warnings kept for the host; the oldest goes first.
inline constexpr std::size_t kMaxSendWarnings = 32;
// Whole messages larger than this are never downloaded.
inline constexpr std::uint64_t kDownloadCap = 26'214'400;
// Headers one server search fetches at most.
inline constexpr std::size_t kSearchCap = 200;

// Where a Sent copy of a message was looked for.
struct SentCopyLookup {
  enum class Kind : std::uint8_t { Found, NotFound, Error, WithoutMessageId };
  Kind kind = Kind::NotFound;
  std::string text;  // Found: the Sent mailbox; Error: the failure's display text
  bool operator==(const SentCopyLookup&) const = default;
};

// What the copy cache says about a message and one UID.
struct KnownCopy {
  enum class Kind : std::uint8_t { NotCached, NoSuchUid, Found };
  Kind kind = Kind::NotCached;
  std::string mailbox;  // Found only
  bool operator==(const KnownCopy&) const = default;
};

// Message bodies read lately, so that a thread read again (a later window of a first sync
// brought it another message) asks the server for its new members only. Keyed by mailbox,
// UIDVALIDITY and UID: the body behind a UID never changes (RFC 3501 §2.3.1.1), and a
// mailbox whose UIDVALIDITY moved, or another mailbox, never finds a body cached under
// another. Bounded by bytes and by count, the entry used least recently leaving first; an
// entry larger than an eighth of the byte bound is not kept. Safe to share between tasks.
//
// Once a body is parsed, its entry keeps the message parsed from it with the inputs it was
// parsed with (flags, folder role, fallback date) instead of the body, so that a thread read
// again neither fetches nor parses its earlier members: the same bytes with the same inputs
// give the same message. A member read with other inputs is fetched again. A parsed message
// is counted by what it holds (see held_bytes), under the bodies' bound.
class BodyCache {
 public:
  BodyCache(std::size_t max_bytes, std::size_t max_count)
      : max_bytes_(max_bytes), max_count_(max_count) {}

  struct ParseInputs {
    std::vector<std::string> flags;
    core::FolderRole role;
    std::optional<core::Instant> date;
    bool operator==(const ParseInputs&) const = default;
  };

  // Whether an entry is held for the copy (its body, or the message parsed from it), which
  // then counts as used lately.
  bool touch(std::string_view mailbox, std::uint32_t uid_validity, std::uint32_t uid);
  // The body, while its entry holds it (it is not parsed yet).
  std::optional<std::string> get(std::string_view mailbox, std::uint32_t uid_validity,
                                 std::uint32_t uid);
  // Keeps the body; an entry that holds the message parsed from it takes the body back.
  void put(std::string_view mailbox, std::uint32_t uid_validity, std::uint32_t uid,
           std::string body);
  // The message parsed from the body with exactly `inputs`; none when the entry is not held,
  // was not parsed yet, or was parsed with other inputs.
  std::optional<core::Message> get_parsed(std::string_view mailbox, std::uint32_t uid_validity,
                                          std::uint32_t uid, const ParseInputs& inputs);
  // Keeps `message` as parsed from the entry's body with `inputs`, in place of the body and
  // any earlier message; nothing when the entry is not held, or when the message is larger
  // than an eighth of the bound (the body stays).
  void put_parsed(std::string_view mailbox, std::uint32_t uid_validity, std::uint32_t uid,
                  ParseInputs inputs, core::Message message);
  std::size_t bytes() const;  // what the entries hold
  std::size_t size() const;

  // What a parsed message counts for in the bound: the entry, the message's texts and lists,
  // and its bodies as the entry keeps them (packed, see Parsed).
  static std::size_t held_bytes(const core::Message& message);

 private:
  using Key = std::tuple<std::string, std::uint32_t, std::uint32_t>;
  // A message's text and HTML bodies packed together (one Zstandard frame): most of what a
  // parsed message holds, and an HTML alternative mostly repeats the text's words, so the two
  // pack to about a third. Unpacked only when the message is served again.
  struct PackedBodies {
    std::string block;
    std::uint32_t text_size = 0;
    std::uint32_t html_size = 0;
    bool has_text = false;
    bool has_html = false;
  };
  struct Parsed {
    ParseInputs inputs;
    core::Message message;  // without its bodies, which `bodies` holds
    PackedBodies bodies;
  };
  // Moves the bodies out of `message` into their packed form; none when they cannot be packed.
  static std::optional<PackedBodies> pack_bodies(core::Message& message);
  // Puts them back into `message`; false when they cannot be read.
  static bool unpack_bodies(const PackedBodies& bodies, core::Message& message);
  static std::size_t held_bytes(const core::Message& message, const PackedBodies& bodies);
  struct Entry {
    Key key;
    std::string body;              // empty once parsed
    std::optional<Parsed> parsed;  // in place of the body
    std::size_t bytes = 0;         // the body's, or the parsed message's
  };

  void trim();  // under mutex_

  std::size_t max_bytes_;
  std::size_t max_count_;
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> where_;
  std::size_t bytes_ = 0;
};

// The bounds of an IMAP backend's body cache: the span of the windows a conversation's
// messages are spread over. The message parsed from a body takes the body's place with its
// bodies packed (the entry then takes some 40 % of its unpacked room), and the whole cache is
// held for as long as the sync runs. In a 100,000-message first sync 8 MiB fetched 1.081 GB
// from the server (mbsync 1.010 GB) and peaked 6.5 MB lower than 16 MiB of unpacked messages
// had, which fetched 1.042 GB; 8 MiB of unpacked messages had fetched 1.38 GB.
inline constexpr std::size_t kBodyCacheBytes = 8ull << 20;
inline constexpr std::size_t kBodyCacheCount = 4096;

class ImapBackend final : public core::MailProvider,
                          public std::enable_shared_from_this<ImapBackend> {
 public:
  template <class T>
  using Op = core::ProviderOp<T>;

  // Connects nothing. `ex` runs the backend's locks and its push wake-up signal.
  ImapBackend(const boost::asio::any_io_executor& ex, core::AccountId account_id,
              std::shared_ptr<ImapSession> session, std::shared_ptr<SmtpSubmission> smtp);
  ~ImapBackend() override;

  // Set by the factory before the backend is shared.
  void set_sync_window(std::size_t window) { sync_window_ = window == 0 ? 1 : window; }
  void attach_index_store(ImapIndexStorePtr store) { index_store_ = std::move(store); }
  // Where the bodies of a window read ahead are parsed while the caller stores the window
  // before it; without one they are parsed as the window's threads are read.
  void set_parse_pool(core::BlockingPool pool) { parse_pool_ = std::move(pool); }
  std::size_t sync_window() const { return sync_window_; }

  // ---- MailProvider ----
  const core::AccountId& account_id() const override { return account_id_; }
  Op<void> connect() override;
  boost::asio::awaitable<core::SubmissionProbe> probe_submission() override;
  Op<void> refresh_token() override;
  Op<void> disconnect() override;
  Op<std::vector<core::ProviderFolder>> list_folders() override;
  Op<core::MailboxQuota> mailbox_quota() override;
  // The listed mailboxes, plus any the index still holds copies of that the server no longer
  // lists (renamed or deleted by another client): their next pass finds them gone and takes
  // their threads out of the store. Refreshes the folder map from the same listing.
  Op<std::vector<core::SyncScope>> list_sync_scopes() override;
  // The listed mailboxes only.
  Op<std::vector<core::SyncScope>> list_folder_tree() override;
  Op<core::PushOutcome> wait_for_push(std::chrono::milliseconds max_wait) override;
  void interrupt_push() override;
  Op<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override;
  // Only the step of a backfill is taken ahead: the next window was read ahead meanwhile,
  // so the step is the index's work on it, which then runs while the caller stores.
  boost::asio::awaitable<void> sync_ahead(core::SyncCursor cursor) override;
  Op<std::vector<core::Message>> fetch_thread_messages(core::ThreadId thread_id) override;
  Op<std::vector<std::uint8_t>> fetch_attachment(core::MessageId message_id,
                                                 std::string attachment_id) override;
  Op<void> execute_task(core::MailTask task) override;
  std::vector<std::string> take_send_warnings() override;
  std::vector<std::string> take_search_skips() override;
  Op<std::vector<core::MessageId>> discard_draft(std::string draft_id) override;
  Op<std::vector<core::ThreadHeader>> search(std::string query) override;
  bool raw_cancel_requires_reconnect() const override { return true; }
  Op<std::vector<std::uint8_t>> fetch_raw_message(core::MessageId message_id) override;
  // From the index: the flags each copy was last seen with, the role of its body copy's
  // mailbox. A thread with a moved member (its copy must be found on the server) is left out.
  Op<std::vector<core::MessageState>> message_states(
      std::vector<core::ThreadId> thread_ids) override;
  // The journal forgets what a batch's index rows covered, now that the store holds them.
  void index_rows_stored(const core::SyncIndexRows& rows) override;

  // ---- state, folders and index loading ----
  // The account's folder map, listed on first use; a failed listing is not kept.
  Op<std::shared_ptr<const FolderMap>> folder_map();
  // Forgets the map so the next use lists again (after this backend changed mailboxes).
  void invalidate_folder_map();
  // The mailbox for a role; a custom name the map does not know is looked up once more in
  // a fresh listing (the folder may have been created since the map was built).
  Op<std::string> resolve_role(core::FolderRole role);
  // FolderMap::role_for, or the name-only role when no map can be had. Never fails.
  boost::asio::awaitable<core::FolderRole> mailbox_role(std::string mailbox);
  // The first non-white-space character of the first listed delimiter; "." otherwise.
  boost::asio::awaitable<std::string> mailbox_delimiter();
  // Loads the persisted index once (no-op without an index store).
  Op<void> ensure_index_loaded();
  // Starts that load as a task of its own (once at a time), so that whatever the account
  // does meanwhile waits for it only if it needs the index: a wake-up ends a push wait at
  // once, and a pass the stored mailboxes answer goes ahead.
  void load_index_in_background();
  // While the index is not loaded: the stored mailboxes as the store tells them without
  // their entries (asked once, kept until the index loads). None once the index is loaded,
  // or when the store cannot tell them that way: the index itself answers then.
  Op<std::optional<std::vector<StoredMailbox>>> stored_mailboxes_unloaded();
  // Forgets a mailbox in the index, the copy cache and the store.
  Op<void> forget_mailbox(std::string mailbox);

  // ---- sync ----
  Op<core::SyncBatch> sync_mailbox(std::optional<core::SyncCursor> cursor);
  // One pass without the placement changes it caused (sync_mailbox adds those). With
  // `deferred_roots`, a backfill step leaves the store's threads for the roots the index
  // cannot resolve unasked and lists those roots there (see register_and_resolve).
  Op<core::SyncBatch> sync_mailbox_pass(std::optional<core::SyncCursor> cursor,
                                        std::vector<std::string>* deferred_roots = nullptr);
  // Whether STATUS shows the mailbox as the pass that wrote `cursor` left it, so that a
  // pass would find nothing.
  bool unmoved_since(const core::sync_cursor::Imap& cursor, const MailboxPeek& peek, bool qresync);
  // The same answer from the stored mailboxes, for an index not loaded yet.
  static bool unmoved_as_stored(const core::sync_cursor::Imap& cursor, const MailboxPeek& peek,
                                bool qresync, const std::vector<StoredMailbox>& stored);
  // Threads the index emptied go to `removed`; messages it moved to another thread are
  // announced again in `updated` under the thread that holds them now.
  boost::asio::awaitable<void> announce_rethreading(core::SyncBatch& batch);

  // ---- registration, vanished messages, thread headers ----
  // With `deferred_roots`, the roots the index cannot resolve are appended there instead of
  // being asked of the store now (a pass taken ahead runs while the store writes).
  Op<std::vector<std::string>> register_and_resolve(
      std::string mailbox, std::vector<RawMessage> messages,
      std::vector<std::string>* deferred_roots = nullptr);
  struct VanishedIds {
    std::vector<core::ThreadId> threads;
    std::vector<core::MessageId> messages;
  };
  VanishedIds resolve_vanished(std::string_view mailbox, const std::vector<std::uint32_t>& uids,
                               std::uint64_t new_mark, std::uint64_t previous_mark);
  core::ThreadHeader to_thread_header(const RawMessage& message, std::string_view key,
                                      const core::FolderRole& role);

  // ---- copy location ----
  Op<CopyLocation> lookup_uid(std::string message_id);
  Op<CopyLocation> lookup_uid_pref(std::string message_id, std::optional<std::string> preferred);
  Op<std::optional<CopyLocation>> resolve_unknown_copy(std::string message_id,
                                                       std::optional<std::string> preferred);
  Op<CopyLocation> moved_copy_now(std::string message_id, MovedCopyRecord move,
                                  std::uint32_t source_uid, std::string note);
  boost::asio::awaitable<void> note_moved_copy(std::string message_id, std::string source,
                                               std::uint32_t source_uid, std::string destination);
  void cache_uid_copy(std::string_view message_id, std::string_view mailbox, std::uint32_t uid);
  std::string key_for_copy(std::string_view mailbox, std::uint32_t uid, std::string_view fallback);
  KnownCopy known_copy_with_uid(std::string_view message_id, std::uint32_t uid);

  // ---- send path ----
  Op<void> store_draft_copy(std::string draft_id, std::string raw);
  // The newest copy of the draft in Drafts as stored, its stamp included.
  Op<std::string> recover_draft_body(std::string draft_id);
  boost::asio::awaitable<SentCopyLookup> find_sent_copy(std::optional<std::string> message_id);
  void push_send_warning(std::string text);
  void warn_post_send(std::string_view draft_id, std::string_view detail);

  // For tests and diagnostics: the copy cache entry of a published identifier.
  std::vector<CopyLocation> cached_copies(std::string_view message_id);
  // Runs `f` on the index under its lock.
  template <class F>
  auto with_index(F&& f) {
    std::lock_guard lock(index_mutex_);
    return f(index_);
  }
  MovedCopies& moved_copies() { return moved_copies_; }

 private:
  template <class T>
  using SOp = boost::asio::awaitable<Result<T, core::ProviderError>>;

  std::string published(std::string_view key) const;
  int rank_of(std::string_view mailbox);
  void add_cached_locked(std::string_view message_id, std::string_view mailbox, std::uint32_t uid);
  void remove_cached_locked(std::string_view message_id, std::string_view mailbox,
                            std::uint32_t uid);

  // Sync paths (backend_sync.cpp).
  // A mailbox whose SELECT says it does not exist: the folder map is listed again, the
  // mailbox is forgotten, and the batch removes every thread that had a copy there (the
  // store drops the mailbox's label, or the thread when no other label is left) and every
  // message that lost its last copy. The cursor is handed back unchanged.
  Op<core::SyncBatch> forget_gone_mailbox(std::string mailbox, core::sync_cursor::Imap cursor);
  // Whether the last discovery of the sync scopes ran without the server listing `mailbox`
  // (so the account already syncs whatever took its place).
  bool unlisted_at_last_discovery(std::string_view mailbox);
  // A mailbox whose name now holds another mailbox (a new UIDVALIDITY while the index still
  // holds the old one) may have been renamed away, another taking its name: its messages
  // are looked for in the other mailboxes before it is forgotten. The first pass that meets
  // it asks for the folders to be listed again (NotFound); the next announces, as leaving
  // it, the threads whose messages were found elsewhere meanwhile; the one after forgets
  // the old mailbox and ends with CursorInvalid. None without a discovery, or for INBOX:
  // the pass then forgets it at once.
  Op<std::optional<core::SyncBatch>> meet_replaced_mailbox(std::string mailbox,
                                                           const core::sync_cursor::Imap& cursor,
                                                           std::uint32_t now_validity);
  Op<void> confirm_nothing_from_uid(std::string mailbox, std::uint32_t uid);
  // The two below ask `on`, whose lock the caller holds.
  Op<void> confirm_nothing_from_uid_on(ImapSession& on, std::string mailbox, std::uint32_t uid);
  Op<void> confirm_empty_seq_block_on(ImapSession& on, std::string mailbox, std::uint32_t start,
                                      std::uint32_t end);
  Op<void> rebuild_index(std::string mailbox);
  Op<std::vector<core::ThreadHeader>> flag_reread(std::string mailbox, core::FolderRole role);
  Op<core::SyncBatch> uid_window_step(std::string mailbox, core::FolderRole role,
                                      MailboxStatus status, core::sync_cursor::Imap cursor,
                                      bool current);
  struct BackfillLane;
  // The session a mailbox's backfill is read through, with its lock: a lane of its own
  // while one can be had, else the account's session.
  struct BackfillReader {
    ImapSession* session = nullptr;
    auth::AsyncMutex* lock = nullptr;
    std::shared_ptr<BackfillLane> lane;  // keeps the lane alive; none: the account's
  };
  boost::asio::awaitable<BackfillReader> backfill_reader(const std::string& mailbox);
  BackfillReader account_reader() { return {session_.get(), &session_lock_, nullptr}; }
  // The lane the backfill of `mailbox` holds now, if any; opens none.
  std::shared_ptr<BackfillLane> backfill_lane_of(const std::string& mailbox);
  // Lets the lane of `mailbox` go (its backfill ended, or it failed): the next step that
  // wants one opens a new connection.
  void close_backfill_lane(const std::string& mailbox, const std::shared_ptr<BackfillLane>& lane);
  // Takes `lane` out of the lanes when it is still the one of `mailbox`; whether it was.
  bool forget_lane(const std::string& mailbox, const std::shared_ptr<BackfillLane>& lane);
  static boost::asio::awaitable<void> log_out_lane(std::shared_ptr<BackfillLane> lane);
  Op<core::SyncBatch> backfill_step(BackfillReader reader, std::string mailbox,
                                    core::FolderRole role, MailboxStatus status,
                                    core::sync_cursor::Imap cursor,
                                    std::vector<std::string>* deferred_roots = nullptr);
  // Reads the headers of the backfill window ending at sequence number `end` on the
  // mailbox's backfill reader in a task of its own, for the step that comes next (while
  // the caller stores this one's messages, the reader is otherwise idle); nothing when the
  // backend is not shared.
  void prefetch_backfill_window(std::string mailbox, std::uint32_t end);
  // Files the bodies that the last window read of `mailbox` on `from` brought along in the
  // body cache, where the reads of the window's threads find them. Called under the lock of
  // `from`, right after that read. The UIDs whose bodies came.
  std::set<std::uint32_t> cache_window_bodies(ImapSession& from, const std::string& mailbox,
                                              std::uint32_t uid_validity);
  // Files in the body cache the bodies of the earlier members, in `mailbox`, of the threads
  // of a window whose own bodies are at hand (the window and its keys): the window's
  // thread reads find them there instead of asking the session for them, where they would
  // wait for the next window's read ahead. One fetch, bounded as the joined fetches of
  // thread reads; a failure is left to the thread reads to meet. See backend_reads.cpp.
  boost::asio::awaitable<void> cache_earlier_members(std::string mailbox,
                                                     const std::vector<RawMessage>& window,
                                                     const std::vector<std::string>& keys);
  // Parses the bodies of the window read ahead for `mailbox` on the parse pool, a few slices
  // at once, into read_ahead_parsed_, where the reads of that window's threads take them.
  // Holds `running` (locked by the caller before the session was released, so that no read
  // of those UIDs parses them itself meanwhile) until every slice is done.
  boost::asio::awaitable<void> parse_read_ahead(std::string mailbox, ImapSession::ReadAhead window,
                                                std::shared_ptr<auth::AsyncMutex> running,
                                                auth::AsyncMutex::Guard held);
  struct ReadAheadBody {
    std::uint32_t uid = 0;
    BodyCache::ParseInputs inputs;
    std::string body;
  };
  // One slice of parse_read_ahead, on the parse pool; `keep` holds the backend.
  boost::asio::awaitable<void> parse_read_ahead_slice(std::shared_ptr<ImapBackend> keep,
                                                      std::string mailbox,
                                                      std::shared_ptr<auth::AsyncMutex> running,
                                                      std::vector<ReadAheadBody> bodies);
  // Waits until no parse of a window read ahead is running for any of `copies`.
  boost::asio::awaitable<void> await_read_ahead_parse(
      const std::vector<std::pair<std::string, std::uint32_t>>& copies);
  // Takes the message parsed ahead from the body of that copy with exactly `inputs`; none
  // when there is none (not read ahead, another UIDVALIDITY, other inputs).
  std::optional<core::Message> take_read_ahead(const std::string& mailbox,
                                               std::uint32_t uid_validity, std::uint32_t uid,
                                               const BodyCache::ParseInputs& inputs);
  Op<core::SyncBatch> condstore_delta(std::string mailbox, core::FolderRole role,
                                      MailboxStatus status, core::sync_cursor::Imap cursor);
  Op<std::vector<core::ThreadId>> removed_by_search(std::string mailbox,
                                                    core::sync_cursor::Imap cursor,
                                                    std::vector<core::MessageId>& removed_messages);
  std::vector<core::ThreadHeader> headers_for(const std::vector<RawMessage>& messages,
                                              const std::vector<std::string>& keys,
                                              const core::FolderRole& role);

  // Copy location helpers (backend_copies.cpp).
  boost::asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>> confirmed_uids_in(
      std::string mailbox, std::string message_id);
  // As confirmed_uids_in, searching for `search_value` (a Message-ID text; empty matches
  // every message that has one) before the confirmation.
  boost::asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>> confirmed_uids_by(
      std::string mailbox, std::string message_id, std::string search_value);

  // Tasks (backend_tasks.cpp).
  // The copy a task acts on: lookup_uid's, or, when the destination of a move recorded for
  // the message does not hold it, the copy a search of the other mailboxes finds (then
  // `*relocated`, when given, is set).
  Op<CopyLocation> locate_for_task(std::string message_id, bool* relocated = nullptr);
  // A copy of the message on the server, found by its Message-ID: the mailboxes of `first`,
  // then every listed one, `skip` left out. A stale location leaves the copy cache and the
  // copy found enters it. None when no mailbox confirms a copy; a lost connection fails.
  Op<std::optional<CopyLocation>> relocate_copy(std::string message_id,
                                                std::optional<CopyLocation> stale,
                                                std::vector<std::string> first,
                                                std::vector<std::string> skip);
  Op<void> set_flag(std::string message_id, std::string flag, bool on);
  Op<void> move_message(std::string message_id, core::FolderRole to);
  Op<void> create_folder(std::string name, std::optional<std::string> parent);
  Op<void> rename_folder(std::string key, std::string new_name);
  Op<void> delete_folder(std::string key);
  boost::asio::awaitable<void> mark_answered(std::string draft_id, std::string bytes);
  void warn_rejected_recipients(std::string_view draft_id, const SmtpAccepted& accepted);

  // Send path (backend_send.cpp).
  Op<void> send_draft_journaled(sending::SendJournalPtr journal, std::string draft_id,
                                std::string intent);
  Op<void> send_draft_unjournaled(std::string draft_id, std::string intent);
  Op<std::vector<std::uint32_t>> exact_draft_uids(std::string drafts, std::string draft_id);
  // Of `uids` (exact copies of the draft in Drafts, on the locked session), those this
  // account appended itself, in this run or an earlier one: they carry own_copy_keyword.
  // A failed search counts as none.
  boost::asio::awaitable<std::vector<std::uint32_t>> own_draft_uids(
      std::string drafts, std::string draft_id, std::vector<std::uint32_t> uids);
  // The keyword every Drafts copy this account appends carries; the same in every run.
  std::string own_copy_keyword() const;
  Op<void> append_creating_unlisted(std::shared_ptr<const FolderMap> map, std::string mailbox,
                                    std::string bytes, std::vector<std::string> flags);
  boost::asio::awaitable<void> file_sent_copy(sending::SendJournalPtr journal, std::string draft_id,
                                              std::string bytes,
                                              std::optional<std::string> message_id, bool live);
  // `sent_bytes`: the bytes that went out, when known; they tie a copy saved before the
  // Message-ID stamp to the sent message.
  boost::asio::awaitable<void> purge_filed_draft(sending::SendJournalPtr journal,
                                                 std::string draft_id,
                                                 std::optional<std::string> message_id, bool live,
                                                 std::optional<std::string> sent_bytes);
  // The text of the Sent copy carrying `message_id`, when one is found.
  boost::asio::awaitable<std::optional<std::string>> sent_copy_bytes(std::string message_id);
  // After a refused send of a draft already sent and filed: removes the copies of the draft
  // that are the sent message (sent_draft_uids), as the first purge did.
  boost::asio::awaitable<void> purge_resaved_sent_draft(sending::SendJournalPtr journal,
                                                        std::string draft_id);
  boost::asio::awaitable<void> purge_after_restart(sending::SendJournalPtr journal, std::string draft_id,
                                                   std::optional<std::string> message_id,
                                                   std::optional<std::string> sent_bytes);
  // The Drafts copies of draft `draft_id` that are the sent message `message_id` (on the
  // locked session): those carrying that Message-ID, and those without one whose bytes are
  // the sent bytes before the Message-ID stamp, and every copy this account appended itself
  // (an earlier version of the sent draft). Copies the backend protects are included: the
  // journal ties them to the send.
  Op<std::vector<std::uint32_t>> sent_draft_uids(std::string drafts, std::string draft_id,
                                                 std::string message_id,
                                                 std::optional<std::string> sent_bytes);
  boost::asio::awaitable<void> record_filing_failed(sending::SendJournalPtr journal,
                                                    std::string draft_id, std::string reason,
                                                    bool live);
  boost::asio::awaitable<void> file_from_retained_copy(sending::SendJournalPtr journal,
                                                       std::string draft_id,
                                                       std::optional<std::string> message_id);
  boost::asio::awaitable<std::optional<std::string>> find_delivered_copy(
      std::optional<std::string> message_id);
  boost::asio::awaitable<void> reconcile_send(sending::SendJournalPtr journal,
                                              sending::PendingSend entry);
  void report(bool live, std::string_view draft_id, std::string_view text);

  core::AccountId account_id_;
  std::shared_ptr<ImapSession> session_;
  std::shared_ptr<SmtpSubmission> smtp_;
  auth::AsyncMutex session_lock_;
  // Connections of their own for the backfills of a few mailboxes at a time. The sync
  // cycle passes every mailbox in turn, one window each, so on one connection every window
  // of a backfill first selects its mailbox again, which the server pays for with a scan of
  // the mailbox's index (a quarter of a second for a 100,000-message inbox, selection and
  // first fetch); on a lane of its own the mailbox stays selected from window to window,
  // and its read ahead goes on while the account's session serves the other mailboxes.
  struct BackfillLane {
    std::shared_ptr<ImapSession> session;
    auth::AsyncMutex lock;
    bool logged_in = false;  // under `lock`
  };
  std::mutex lanes_mutex_;
  std::map<std::string, std::shared_ptr<BackfillLane>, std::less<>> lanes_;
  // Set when a lane could not log in (a server that caps its connections per user, say):
  // the backfills then read through the account's session until the next connect.
  bool lanes_refused_ = false;  // under lanes_mutex_
  static constexpr std::size_t kMaxBackfillLanes = 3;

  std::mutex index_mutex_;
  MessageIndex index_;
  // Per mailbox, the UID below which the next older chunk of the flag re-read starts (none:
  // from the top again). Under index_mutex_.
  std::map<std::string, std::uint32_t, std::less<>> flag_reread_below_;
  ImapIndexStorePtr index_store_;
  auth::AsyncMutex index_loaded_lock_;
  // Written under index_loaded_lock_ and heads_mutex_, read under either.
  std::mutex heads_mutex_;
  bool index_loaded_ = false;
  std::optional<std::vector<StoredMailbox>> stored_heads_;
  bool index_load_running_ = false;  // under heads_mutex_
  // Per mailbox, the UIDVALIDITY a pass confirmed before the index was loaded; under
  // heads_mutex_, taken by the load.
  std::map<std::string, std::uint32_t, std::less<>> unloaded_validity_;
  boost::asio::any_io_executor ex_;

  std::mutex copy_mutex_;
  CopyCache copy_cache_;
  MovedCopies moved_copies_;  // locks itself

  std::mutex draft_mutex_;
  std::map<std::string, std::string, std::less<>> draft_bodies_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> draft_uids_;

  std::mutex folders_mutex_;
  std::shared_ptr<const FolderMap> folders_;
  // The mailboxes the server listed at the last list_sync_scopes; none before the first.
  // Under folders_mutex_.
  std::optional<std::set<std::string, std::less<>>> discovered_listing_;
  // Mailboxes forgotten as gone since that discovery: not synced again until it is
  // repeated (which no longer offers them). Under folders_mutex_.
  std::set<std::string, std::less<>> forgotten_since_discovery_;
  // Where each replaced mailbox stands (meet_replaced_mailbox): true once its moved
  // threads were announced. A mailbox gone from the server is forgotten only when none is
  // left, since the messages it held may be in one of them. Under folders_mutex_.
  std::map<std::string, bool, std::less<>> replaced_;

  std::size_t sync_window_ = kDefaultSyncWindow;
  WakeSignal push_wake_;
  // What the last sync pass of each mailbox covered (its cursor's UIDVALIDITY, UIDNEXT and
  // modification sequence), so a push wait can tell a change that landed between that pass
  // and the start of IDLE: IDLE only reports what happens after it begins.
  std::mutex synced_mutex_;
  std::map<std::string, MailboxStatus, std::less<>> synced_;

  std::mutex warnings_mutex_;
  std::deque<std::string> send_warnings_;
  // The mailboxes the last search could not search, as take_search_skips hands them over.
  // Under warnings_mutex_.
  std::vector<std::string> search_skips_;

  // Body fetches of thread reads waiting for the session, joined into one fetch by the read
  // that gets it (backend_reads.cpp).
  struct BodyWait;
  boost::asio::awaitable<Result<std::map<std::uint32_t, std::string>, SessionError>>
  fetch_bodies_joined(std::string mailbox, std::vector<std::uint32_t> uids, std::uint64_t bytes);
  std::mutex body_wait_mutex_;
  std::vector<std::shared_ptr<BodyWait>> body_waits_;
  BodyCache body_cache_{kBodyCacheBytes, kBodyCacheCount};
  std::optional<core::BlockingPool> parse_pool_;
  // The pass sync_ahead took, without its placement changes, the index's journal and thread
  // marks when it ended, and the roots it left for the store: the sync of the same cursor
  // answers with it while both marks still read the same (no entry and no thread of the
  // index changed since, so the pass would list the same) and the store's answer for those
  // roots moves no message to another thread.
  struct PassAhead {
    core::SyncCursor from;
    std::uint64_t journal = 0;
    std::uint64_t threads = 0;
    std::vector<std::string> roots;
    core::SyncBatch batch;
  };
  std::mutex pass_ahead_mutex_;
  std::optional<PassAhead> pass_ahead_;
  // The pass kept for `cursor`, when it is still current; any other is dropped.
  boost::asio::awaitable<std::optional<core::SyncBatch>> take_pass_ahead(
      const std::optional<core::SyncCursor>& cursor);
  // Per mailbox, the messages parsed from the bodies of its last two windows read ahead,
  // oldest first, until the reads of their threads take them (a step taken ahead reads the
  // next window ahead before the reads of its own window's threads come); a third window
  // read ahead drops the oldest. Apart from the body cache, which the windows of the other
  // mailboxes a sync visits in turn would wear through before this one's step comes.
  struct ReadAheadParsed {
    std::uint32_t uid_validity = 0;
    std::set<std::uint32_t> uids;  // the window's bodies not taken yet
    std::map<std::uint32_t, std::pair<BodyCache::ParseInputs, core::Message>> messages;
    std::shared_ptr<auth::AsyncMutex> running;  // held by the parse until it is done
  };
  std::mutex read_ahead_mutex_;
  std::map<std::string, std::deque<ReadAheadParsed>, std::less<>> read_ahead_parsed_;
  static constexpr std::size_t kReadAheadWindowsKept = 2;
};

// The backend of one IMAP account as the provider factory builds it: an `AsyncImapSession`
// over `imap` with the account's trust, SMTP submission with `smtp` (whose username and
// password are the ones SMTP logs in with) and the same trust, the configured sync window
// (at least 1) and, when the daemon has a store, the account's persisted index. Connects
// nothing; `clock` must outlive the backend.
std::shared_ptr<ImapBackend> build_imap_backend(const boost::asio::any_io_executor& ex,
                                                core::AccountId account_id, ImapConfig imap,
                                                ImapConfig smtp, auth::AccountTrustPtr trust,
                                                core::Clock& clock, std::size_t sync_window,
                                                ImapIndexStorePtr index_store);

// ---- pure helpers of the backend ----

// Flags without "\Recent" (any case), sorted by bytes, exact duplicates removed.
std::vector<std::string> canonical_flags(std::vector<std::string> flags);

// Where the next 200-UID window starts: the end of this one, never past UIDNEXT (unless the
// server returned UIDs beyond it), never before a fetched UID, never before `start`.
std::uint32_t next_uid_after_window(std::uint32_t start, std::uint32_t uid_next,
                                    const std::vector<RawMessage>& fetched);

// A value for use between double quotes in a command: CR and LF removed, '"' and '\'
// escaped with a backslash; no quotes added.
std::string imap_quote(std::string_view text);

// The addresses of an address header, split at every comma.
std::vector<core::EmailAddress> parse_addr_list(std::string_view text);

// The Date header as RFC 5322 date, else the INTERNALDATE, else none.
std::optional<core::Instant> message_date(const RawMessage& message);

// Whether a failed SELECT says the mailbox does not exist (RFC 5530 NONEXISTENT, or the
// texts servers give with it).
bool mailbox_gone(const SessionError& error);

// The index record of a fetched copy.
MsgMeta meta_from_raw(std::string_view mailbox, const RawMessage& message);

// (UID, attachment index) of an attachment identifier "{uid}/{index}[:suffix]"; NotFound
// "invalid attachment_id: ..." otherwise.
Result<std::pair<std::uint32_t, std::uint64_t>, core::ProviderError> parse_attachment_id(
    std::string_view attachment_id);

}  // namespace orlin::imap
