#pragma once
// The ingest step of an import: one raw message in, one stored message (or a skip, or a
// failure) out. The message is parsed by the MIME layer, gets identifiers that depend only
// on the account and its idempotency key, carries the custom folder "Imported", and is its
// own thread. Consecutive messages are written together, in store transactions of at most
// about kStoreHold under the daemon's store lock each (slices of a batch of up to two
// thousand messages, or of two batches when the second is parsed by the time the first is
// written), so that imports interleave with sync and host reads: a transaction per
// message writes about a hundred pages of the log for its full-text, count and contact
// rows, where a batch shares them (four times the messages per second).
//
// A message already stored under its identifier is skipped, never written again: a
// resumed job re-reads up to one checkpoint interval of messages, and the user may have
// read, starred or labelled them since. The duplicate test is one primary-key read per
// batch under the same lock hold as the write (the identifier follows from the key). Sets
// of the keys the job and the sink stored only repeated it, and held 15-17 MiB of the
// import's peak at 100,000 messages.
//
// Runs on the job's blocking-pool thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/result.h"
#include "store/mail_rebuild.h"
#include "store/mail_records.h"
#include "store/store.h"
#include "store/wal.h"
#include "transfer/import_progress.h"
#include "transfer/import_source.h"

namespace orlin::transfer {

inline constexpr std::string_view kImportedFolder = "Imported";
inline constexpr std::string_view kImportScope = "__local__/Imported";
inline constexpr std::string_view kStorePoisoned = "store mutex poisoned during import";
inline constexpr std::string_view kDrainPoisoned =
    "store mutex poisoned during import contact drain";

// The daemon's one store as the import reaches it.
class ImportStore {
 public:
  virtual ~ImportStore() = default;
  // Runs `job` holding the store lock; false (and `job` not run) when the lock is poisoned.
  // The daemon's lock is taken in the order it is asked for: whoever waits for it while an
  // import holds it gets it before the import's next hold.
  virtual bool with_lock(const std::function<void(store::MailStore&)>& job) = 0;
};
using ImportStorePtr = std::shared_ptr<ImportStore>;

// A store behind a mutex of its own (benchmarks, tests, tools).
class MutexImportStore final : public ImportStore {
 public:
  explicit MutexImportStore(std::unique_ptr<store::MailStore> store) : store_(std::move(store)) {}
  bool with_lock(const std::function<void(store::MailStore&)>& job) override;
  // Makes every later lock fail as a poisoned one would.
  void poison();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<store::MailStore> store_;
};

// The job's handle on the store.
class SharedStoreImportSink {
 public:
  SharedStoreImportSink(std::string account_id, ImportStorePtr store)
      : account_id_(std::move(account_id)), store_(std::move(store)) {}

  const std::string& account_id() const { return account_id_; }
  ImportStore& store() { return *store_; }

  // The account ids whose contacts changed since the last drain, or the poisoned text.
  Result<std::vector<std::string>, std::string> drain_contacts_changed();

  // Called after each transaction that wrote messages, once the store lock is released.
  void set_after_commit(std::function<void()> hook) { after_commit_ = std::move(hook); }
  void committed() {
    if (after_commit_) after_commit_();
  }

 private:
  std::string account_id_;
  ImportStorePtr store_;
  std::function<void()> after_commit_;
};

// "import/" + content_hash(account NUL key).
std::string import_message_id(std::string_view account_id, std::string_view key);
// A non-zero UID folded from the key's content hash.
std::uint32_t stable_uid(std::string_view key);
// "\Seen", "\Flagged", "\Answered", "\Draft", "\Deleted" for the flags set (passed: none).
std::vector<std::string> flags_to_imap_strings(const ImportFlags& flags);

struct ImportDelta {
  store::StoreDelta delta;
  std::vector<std::pair<core::ThreadId, store::FtsDoc>> fts_docs;
};
// The one-thread, one-message delta of a parsed message. Its document carries a body only
// for a message without a text body (see the store's full-text refresh).
ImportDelta import_delta(std::string_view account_id, core::Message message);

// One message of a batch once parsed: its key and, for the first message of the batch with
// that key, its identifier and rows.
struct PreparedMessage {
  enum class Outcome { Pending, Imported, AlreadyStored, Failed };
  std::string key;
  std::optional<std::size_t> first;  // the earlier message of this batch with the same key
  core::MessageId id;
  std::optional<ImportDelta> built;
  Outcome outcome = Outcome::Pending;
  std::string failure;
};

// Consecutive messages of one source, parsed and ready to be stored. Preparing reads
// nothing but the messages themselves (no store, no job state), so it may run on any
// thread while the job's thread stores the batch before; what is stored already is sorted
// out when the batch is stored. The messages' bytes are released once parsed (offsets,
// sources and flags stay). The messages are parsed by up to `workers` threads side by side
// (the calling one among them), each a consecutive slice.
struct PreparedBatch {
  std::vector<RawImportMessage> raw;
  std::vector<PreparedMessage> items;
};
PreparedBatch prepare_batch(std::vector<RawImportMessage> batch, std::string_view account_id,
                            std::size_t workers = 1);

// The two steps of prepare_batch, for callers that parse on threads of their own: the
// batch's keys and copies within it (its messages to parse are `to_parse`, by index), then
// the messages to parse from `to_parse[from]` to before `to_parse[to]`. Slices that do not
// overlap may be parsed side by side; the batch is prepared once every one is parsed.
struct BatchToParse {
  PreparedBatch batch;
  std::vector<std::size_t> to_parse;
};
BatchToParse plan_batch(std::vector<RawImportMessage> batch);
void parse_planned(BatchToParse& plan, std::size_t from, std::size_t to,
                   std::string_view account_id);

// Threads that parse one batch side by side: storing a batch takes about as long as one
// thread takes to parse it, and the first batch is parsed while nothing is stored yet.
inline constexpr std::size_t kParseWorkers = 2;
// Threads that parse an mbox or maildir walk's batches for the whole walk, each batch in
// kParseWorkers slices, or in one slice a thread when the store has nothing else to
// write meanwhile (the first batch, and one after a transaction that took every batch
// parsed).
inline constexpr std::size_t kStallParseWorkers = 4;

// Stores a prepared batch on the job's thread and counts and reports its outcomes, message
// by message in source order (see ingest_batch).
void store_prepared_batch(PreparedBatch& batch, SharedStoreImportSink& sink, IngestContext& ctx,
                          ImportReporter& reporter, bool offsets = false);

// How long an import holds the store lock at a time before it commits what it wrote and
// lets a waiting host read or sync in (a hold ends with the slice that passes it), and how
// long one slice of messages should take to write.
inline constexpr auto kStoreHold = std::chrono::milliseconds(40);
inline constexpr auto kSliceTarget = std::chrono::milliseconds(15);

// The next prepared batch to store in the same transaction as those before it, or null
// when there is none to add (see store_prepared_batches).
using NextPreparedBatch = std::function<PreparedBatch*()>;

// Called with the last message counted, each time messages of a span were counted.
using ReportedMessages = std::function<void(const RawImportMessage&)>;

// Stores `first` and then each batch `next` gives (asked after each is written) in
// transactions of at most about kStoreHold under the store lock each, and after each
// transaction (with the lock let go) counts and reports the outcomes of the messages it
// committed as store_prepared_batch does, then calls `reported`. A page that
// consecutive batches both write (the leaves of the hashed-id indexes, which every batch
// dirties nearly all of once the store is large) is written to the log and encrypted once
// at the commit instead of once per batch, without either batch's rows waiting in memory
// for the other. A batch kept in memory until the transaction commits is only what is
// left of its rows once written (each batch's rows go to the store, the next batch is
// parsed meanwhile as before). When a slice fails or a transaction does not commit,
// nothing of that transaction is stored, and each of its slices is written again on its
// own (one message that cannot be stored then fails alone).
void store_prepared_batches(PreparedBatch& first, const NextPreparedBatch& next,
                            SharedStoreImportSink& sink, IngestContext& ctx,
                            ImportReporter& reporter, bool offsets,
                            const ReportedMessages& reported = {});

// Ingests one message; every outcome lands in the context's progress and checkpoint, and
// the progress is reported.
void ingest_one(const RawImportMessage& raw, SharedStoreImportSink& sink, IngestContext& ctx,
                ImportReporter& reporter);
// The same for consecutive messages of one source under one hold of the lock: the new ones
// are written in one transaction (one message that cannot be stored is then retried alone,
// so it fails alone). Outcomes are counted and reported message by message, in order.
// With `offsets` (an mbox walk) each message's offset becomes the progress's bytes_done.
void ingest_batch(std::vector<RawImportMessage> batch, SharedStoreImportSink& sink,
                  IngestContext& ctx, ImportReporter& reporter, bool offsets = false);

// Counts one message that could not be read as failed, with `text` as the progress error.
void record_failed_message(IngestContext& ctx, std::string text, ImportReporter& reporter);

// The store's page cache while an import runs: at least this many KiB, then the store's
// own size again. Each batch lands on leaves all over the id indexes; once those outgrow
// the cache every batch reads and decrypts them from the file again (at 100,000 messages a
// quarter of the import's CPU).
inline constexpr std::int64_t kImportPageCacheKib = 65536;
// The writer's own log checkpoint threshold while an import runs: at least this many
// frames, then the store's own again (a threshold of 0, checkpoints left to others, is
// kept). The import folds the log itself beside its batches (ImportStoreSettings) once
// they wrote the request's `log_fold_frames` pages, a quarter of this; the log stays below
// 128 MiB.
inline constexpr std::int64_t kImportCheckpointFrames = 32768;
// The size the log file is cut back to once it starts over, while an import runs: at least
// this many bytes (the log's bound at the raised threshold, with room), then the store's own
// limit again (none, -1, is kept, and the log left at its import size is cut back at its
// next restart). Cut back to the store's 64 MiB each time it started over, the log grew
// into new blocks of the file again, and the file system zeroed and allocated each one
// under the job thread's commit.
inline constexpr std::int64_t kImportLogKeptBytes = std::int64_t{160} << 20;

// Raises the store's page cache, log checkpoint threshold and kept log size for the life of
// an import and gives the store its own values back after. Only the SQLite store has any of
// them to raise.
//
// While the import runs, the log is folded on the store's maintenance connection, on a
// thread of its own, once the job's batches wrote `fold_frames` pages since the last fold:
// a passive checkpoint copies those pages into the database while the job's thread stores
// the next batch, where the writer's own checkpoint (a sixth of the job thread's time)
// held the writing up. The next batch begins while the fold still copies, so the log
// starts over (is written from its start again) only after the writer's own checkpoint at
// `kImportCheckpointFrames`, which copies what was written since the last fold began and
// syncs the log and the database on the job's thread: the more often the folds run, the
// less of the log that checkpoint has left to copy and sync. Folding only every batch or
// two, not after each, copies a page that several batches write (the leaves of the
// hashed-id indexes and of the full-text index) once for all of them. One checkpoint runs
// at a time (a batch committed meanwhile leaves its pages to the next: the job's thread
// never waits for a fold), and what the last batches left is folded before the settings
// are given back. The store's maintenance does not truncate the log meanwhile
// (WalMaintenance::TruncationHold). Before the writer's own checkpoint comes due, the job's
// thread folds the whole log itself, with the store lock let go: the writer's checkpoint
// then finds nothing to copy and the log starts over, where that checkpoint copied and
// synced under the lock for a few hundred milliseconds, and every host read waited.
class ImportStoreSettings {
 public:
  explicit ImportStoreSettings(SharedStoreImportSink& sink,
                               std::int64_t fold_frames = kImportFoldFrames);
  ~ImportStoreSettings();
  ImportStoreSettings(const ImportStoreSettings&) = delete;
  ImportStoreSettings& operator=(const ImportStoreSettings&) = delete;

 private:
  void fold_log();

  SharedStoreImportSink& sink_;
  std::optional<std::int64_t> cache_size_;          // the store's own `cache_size` value
  std::optional<std::int64_t> wal_autocheckpoint_;  // the store's own `wal_autocheckpoint`
  std::optional<std::int64_t> journal_size_limit_;  // the store's own `journal_size_limit`
  std::optional<store::LogFolder> folder_;
  std::optional<store::WalMaintenance::TruncationHold> truncation_hold_;
  std::int64_t fold_frames_;
  std::int64_t caught_up_at_ = 0;  // the writer's `pages_written` at the last catch-up
};

}  // namespace orlin::transfer
