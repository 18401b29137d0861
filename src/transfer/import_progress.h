#pragma once
// The records one import job shares between its runner and its ingest step: the request,
// the error that ends a job, the progress the host sees, where progress is reported, and
// the per-job context the ingest step updates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/status.h"
#include "transfer/checkpoint.h"

namespace orlin::transfer {

namespace fs = std::filesystem;

// Pages an import's batches write to the store's log before the log is folded into the
// database beside the job: 32 MiB, one or two batches at 20,000 messages.
inline constexpr std::int64_t kImportFoldFrames = 8192;

struct ImportRequest {
  std::string account_id;
  fs::path source;
  std::optional<fs::path> checkpoint_path;  // none: nothing is loaded or saved
  std::shared_ptr<std::atomic<bool>> cancel;
  // How many messages are stored under one hold of the store lock (tests use few). Every
  // transaction rewrites the index leaves its messages land on, and message and thread ids
  // are hashes, so they land all over each index, and the more so the larger the store: at
  // 100,000 messages a batch of 1,024 still rewrote most leaves of each id index, where
  // 2,048 share them (a sixth fewer bytes written, and the cost per message grows less
  // over the import), and the lock is still held about half a second.
  std::size_t batch_messages = 2048;
  // The first batch of an mbox or maildir holds at most this many (and never more than a
  // batch): nothing is stored before it is read and parsed whole, and a full first batch
  // left the store idle for about half a second of a 20,000-message import.
  std::size_t first_batch_messages = 256;
  // How many full batches of an mbox or maildir are parsed ahead of those one transaction
  // stores (0: each batch is read and parsed, then stored). Parsing costs about half of
  // what storing does, so one batch parsed while a transaction writes keeps the store's
  // thread busy; each more would only add a batch's rows to the memory the import holds
  // (30-40 MiB more at 20,000 messages).
  std::size_t parsing_batches = 1;
  // How many consecutive batches at most are stored in one transaction, under one hold of
  // the store lock, when the later ones are parsed by the time the one before is written
  // (1: one each). The lock is then held for up to this many batches. At 100,000 messages
  // every batch of 2,048 rewrote most leaves of each hashed-id index; two batches in one
  // transaction write a fifth fewer pages (457,482 -> 360,170 in all).
  std::size_t span_batches = 2;
  // Pages the job's batches write to the store's log before the log is folded into the
  // database beside the job (see ImportStoreSettings).
  std::int64_t log_fold_frames = kImportFoldFrames;

  bool cancelled() const { return cancel && cancel->load(); }
};

// What ends an import job; its display form is the text alone.
struct ImportError {
  enum class Kind { Io, UnknownFormat, Store, Cancelled };
  Kind kind = Kind::Io;
  std::string text;

  static ImportError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static ImportError unknown_format(const fs::path& source) {
    return {Kind::UnknownFormat, "could not detect import format for " + source.string()};
  }
  static ImportError store(std::string t) { return {Kind::Store, std::move(t)}; }
  static ImportError cancelled_error() { return {Kind::Cancelled, "import cancelled"}; }

  const std::string& display() const { return text; }
  bool operator==(const ImportError&) const = default;
};

struct ImportProgress {
  core::ImportPhaseWire phase = core::ImportPhaseWire::Detecting;
  std::uint64_t messages_done = 0;
  std::optional<std::uint64_t> messages_total;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::string current_file;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint64_t> eta_secs;
  std::optional<std::string> error;
  bool operator==(const ImportProgress&) const = default;
};

// Where a job's progress goes (the job's throttle and the host's events).
class ImportReporter {
 public:
  virtual ~ImportReporter() = default;
  virtual void report(const ImportProgress& progress) = 0;
};

using ImportClock = std::chrono::steady_clock;

// What the ingest step updates besides the store: owned by the runner for one job.
struct IngestContext {
  const ImportRequest& request;
  ImportProgress& progress;
  ImportCheckpoint& checkpoint;
  ImportClock::time_point started;
};

// Sets `eta_secs` from the rate of this run (counting messages of earlier runs).
void update_eta(ImportProgress& progress, ImportClock::time_point started,
                ImportClock::time_point now = ImportClock::now());

}  // namespace orlin::transfer
