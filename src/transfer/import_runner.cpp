#include "transfer/import_runner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "mime/utf8.h"

namespace orlin::transfer {

namespace {

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

void save_quietly(const ImportRequest& request, const ImportCheckpoint& cp) {
  (void)save_checkpoint(request.checkpoint_path, cp);
}

bool stat_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string oversize_text(const RawImportMessage& m) {
  return "message " + std::to_string(m.index + 1) + " of " + m.source +
         " is larger than 64 MiB; skipped";
}

// Saves the checkpoint on a thread of its own, the newest copy handed over each time. The
// job's thread moves the checkpoint after every transaction it commits, and a save syncs a
// file (about 10 ms here, a quarter of a transaction's hold): waiting for each would slow
// the import by as much. Dropped, it saves what it was handed last before it returns, so
// that the job's own final save comes after it.
class CheckpointSaver {
 public:
  explicit CheckpointSaver(const ImportRequest& request)
      : request_(request), thread_([this] { run(); }) {}
  CheckpointSaver(const CheckpointSaver&) = delete;
  CheckpointSaver& operator=(const CheckpointSaver&) = delete;
  ~CheckpointSaver() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  void post(const ImportCheckpoint& checkpoint) {
    {
      std::lock_guard lock(mutex_);
      next_ = checkpoint;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return next_ || done_; });
      if (!next_) return;
      const ImportCheckpoint checkpoint = std::move(*next_);
      next_.reset();
      lock.unlock();
      save_quietly(request_, checkpoint);
      lock.lock();
    }
  }

  const ImportRequest& request_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ImportCheckpoint> next_;  // under `mutex_`
  bool done_ = false;                     // under `mutex_`
  std::jthread thread_;                   // declared last: joined first
};

// Consecutive messages of one walk, stored together (see ingest_batch). The walk reads on
// a thread of its own, and the walk's own parsing threads parse each batch read, in
// slices side by side, while the job's thread stores the batches before it, in source
// order, up to the request's `span_batches` in one transaction, and runs the walk's other
// steps (a message that could not be read) in their place between them. Reading on the
// job's thread held the next parse back until a transaction was written: after two
// batches in one, the store waited for a whole batch to be read and parsed. The parsing
// threads last as long as the walk and take slices in the order the batches were read, so
// that a batch the store waits for is parsed by all of them. At most the request's
// `parsing_batches` plus `span_batches` batches are read, parsed or stored at a time (one
// when `parsing_batches` is 0: each batch is read and parsed, then stored), which bounds
// the rows the import holds: while a transaction writes two batches, the next one is
// parsed, so that the store never waits after its first batch. None is stored once the
// job is cancelled. The checkpoint moves only with what is committed, and is saved
// whenever the count of handled messages passes a multiple of 50.
class BatchPipeline {
 public:
  // Runs on the job's thread between batches; an error ends the walk.
  using Step = std::function<Result<void, ImportError>()>;

  BatchPipeline(const ImportRequest& request, SharedStoreImportSink& sink, IngestContext& ctx,
                ImportReporter& reporter, bool offsets)
      : request_(request),
        sink_(sink),
        ctx_(ctx),
        reporter_(reporter),
        offsets_(offsets),
        limit_(request.parsing_batches == 0
                   ? 1
                   : request.parsing_batches + std::max<std::size_t>(request.span_batches, 1)),
        saved_at_(ctx.progress.messages_done / kCheckpointEvery) {}

  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  // Reading thread: adds a message to the batch being read (`current_file` is the
  // progress's file once its batch is taken to be stored). False once the pipeline has
  // stopped: the walk ends.
  bool add(RawImportMessage m, std::string current_file) {
    if (messages_.empty()) {
      // A batch counts from its first message, so that no more batches' bytes and rows
      // are held than the limit allows.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return live_ < limit_ || stopped_; });
      if (stopped_) return false;
      ++live_;
    }
    bytes_ += m.bytes.size();
    messages_.push_back(std::move(m));
    current_file_ = std::move(current_file);
    // The store waits for the first batch to be read and parsed whole: a short one lets it
    // begin while the later, full ones are read and parsed beside it.
    const std::size_t full = std::max<std::size_t>(request_.batch_messages, 1);
    const std::size_t cap =
        submitted_ ? full : std::clamp<std::size_t>(request_.first_batch_messages, 1, full);
    if (messages_.size() >= cap || bytes_ >= (submitted_ ? kBatchBytes : kFirstBatchBytes)) {
      submit();
    }
    return true;
  }

  // Reading thread: `step` runs once every message added before it is stored. False once
  // the pipeline has stopped.
  bool then(Step step) {
    submit();
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    entries_.push_back(Entry{nullptr, std::move(step)});
    changed_.notify_all();
    return true;
  }

  void save_when_due() {
    const std::uint64_t step = ctx_.progress.messages_done / kCheckpointEvery;
    if (step == saved_at_) return;
    saved_at_ = step;
    saver_.post(ctx_.checkpoint);
  }

  // Runs `read` on a thread of its own and stores what it hands over on this one, in
  // order. What `read` returns ends the walk once everything it added is stored; the walk
  // ends sooner on a step's error or a cancel.
  Result<void, ImportError> run(std::function<Result<void, ImportError>(BatchPipeline&)> read) {
    std::vector<std::jthread> parsers;
    parsers.reserve(kStallParseWorkers);
    for (std::size_t i = 0; i < kStallParseWorkers; ++i) {
      parsers.emplace_back([this] { parse_slices(); });
    }
    std::jthread reader([&] {
      Result<void, ImportError> r = read(*this);
      submit();
      std::lock_guard lock(mutex_);
      read_result_ = std::move(r);
      read_ended_ = true;
      changed_.notify_all();
    });
    Result<void, ImportError> out = drain();
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    reader.join();
    parsers.clear();  // joined: the slices left unparsed are dropped with their batches
    return out;
  }

 private:
  struct Pending {
    BatchToParse plan;
    std::string current_file;
    std::size_t slices_left = 0;  // under `mutex_`
  };
  struct Entry {
    std::unique_ptr<Pending> batch;
    Step step;
  };
  struct Slice {
    Pending* batch;
    std::size_t from;
    std::size_t to;
  };

  // Reading thread: queues the batch read and its slices to parse.
  void submit() {
    if (messages_.empty()) return;
    submitted_ = true;
    auto pending = std::make_unique<Pending>();
    pending->current_file = std::move(current_file_);
    pending->plan = plan_batch(std::move(messages_));
    messages_.clear();
    bytes_ = 0;
    std::lock_guard lock(mutex_);
    // With nothing else read, parsed or stored, the store waits for this batch: it is cut
    // into more slices, as the job's thread has nothing to do meanwhile.
    const std::size_t n = pending->plan.to_parse.size();
    const std::size_t slices =
        std::clamp<std::size_t>(live_ == 1 ? kStallParseWorkers : kParseWorkers, 1,
                                std::max<std::size_t>(n, 1));
    pending->slices_left = slices;
    for (std::size_t s = 0; s < slices; ++s) {
      slices_.push_back(Slice{pending.get(), n * s / slices, n * (s + 1) / slices});
    }
    entries_.push_back(Entry{std::move(pending), {}});
    changed_.notify_all();
  }

  // A parsing thread: parses slices in the order queued until the pipeline stops.
  void parse_slices() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !slices_.empty() || stopped_; });
      if (stopped_) return;
      const Slice slice = slices_.front();
      slices_.pop_front();
      lock.unlock();
      parse_planned(slice.batch->plan, slice.from, slice.to, sink_.account_id());
      lock.lock();
      if (--slice.batch->slices_left == 0) changed_.notify_all();
    }
  }

  // The job's thread: stores and runs what the reader hands over until it has ended.
  Result<void, ImportError> drain() {
    while (true) {
      Entry entry;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !entries_.empty() || read_ended_; });
        if (entries_.empty()) return std::move(read_result_);
        entry = std::move(entries_.front());
        entries_.pop_front();
      }
      if (request_.cancelled()) {
        // The parsing threads may still be on this batch's slices: it goes back, to be
        // dropped with the others once they are joined.
        std::lock_guard lock(mutex_);
        entries_.push_front(std::move(entry));
        return fail(ImportError::cancelled_error());
      }
      if (entry.step) {
        if (auto r = entry.step(); !r) return r;
        continue;
      }
      store_from(std::move(entry.batch));
    }
  }

  // The job's thread: stores `front`, and in the same transaction each next batch already
  // parsed by the time the ones before are written (up to the request's `span_batches`):
  // waiting for a parse would hold the lock with nothing to write.
  void store_from(std::unique_ptr<Pending> front) {
    std::vector<std::unique_ptr<Pending>> span;
    auto take = [&](std::unique_ptr<Pending> p) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return p->slices_left == 0; });
      }
      // As when the job's thread read: the file of the last message taken.
      ctx_.progress.current_file = p->current_file;
      span.push_back(std::move(p));
      return &span.back()->plan.batch;
    };
    PreparedBatch* first = take(std::move(front));
    ctx_.progress.phase = core::ImportPhaseWire::Committing;
    NextPreparedBatch more;
    if (request_.span_batches > 1) {
      more = [&]() -> PreparedBatch* {
        if (span.size() >= request_.span_batches || request_.cancelled()) return nullptr;
        std::unique_ptr<Pending> next;
        {
          std::lock_guard lock(mutex_);
          if (entries_.empty() || !entries_.front().batch ||
              entries_.front().batch->slices_left != 0) {
            return nullptr;
          }
          next = std::move(entries_.front().batch);
          entries_.pop_front();
        }
        return take(std::move(next));
      };
    }
    // The checkpoint moves with each transaction the store commits: a job stopped after one
    // resumes after what it stored, and counts none of it again.
    store_prepared_batches(*first, more, sink_, ctx_, reporter_, offsets_,
                           [&](const RawImportMessage& last) {
                             if (offsets_) {
                               ctx_.checkpoint.byte_offset = last.offset;
                             } else {
                               ctx_.checkpoint.entries_done = last.index + 1;
                             }
                             save_when_due();
                           });
    const std::size_t done = span.size();
    span.clear();
    std::lock_guard lock(mutex_);
    live_ -= done;
    changed_.notify_all();
  }

  const ImportRequest& request_;
  SharedStoreImportSink& sink_;
  IngestContext& ctx_;
  ImportReporter& reporter_;
  const bool offsets_;
  const std::size_t limit_;
  std::uint64_t saved_at_;  // the job's thread's
  CheckpointSaver saver_{request_};
  // The reading thread's: the batch being read.
  std::vector<RawImportMessage> messages_;
  std::size_t bytes_ = 0;
  bool submitted_ = false;  // reading thread: a batch was handed over
  std::string current_file_;

  // One mutex and one condition for the reader, the parsing threads and the job's thread:
  // each waits for a batch or a slice at a time, a few times a second.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;              // under `mutex_`
  std::deque<Slice> slices_;               // under `mutex_`: to parse, in order
  std::size_t live_ = 0;                   // under `mutex_`: batches read, queued or stored
  bool stopped_ = false;                   // under `mutex_`: the job's thread ended the walk
  bool read_ended_ = false;                // under `mutex_`
  Result<void, ImportError> read_result_;  // under `mutex_`, once `read_ended_`
};

// Why a .eml file gave no message, and the text it is counted with.
struct EmlUnread {
  enum class Kind {
    Unreadable,  // cannot be opened or read: failed, not done
    TooLarge,    // over the cap: done and failed
    Blank,       // empty or white space only: done and failed
  };
  Kind kind;
  std::string text;
};

Result<std::string, EmlUnread> read_eml(const fs::path& path) {
  auto file = open_for_read(path);
  if (!file) return fail(EmlUnread{EmlUnread::Kind::Unreadable, std::move(file.error())});
  auto bytes = read_all(std::move(*file));
  if (!bytes) {
    if (bytes.error().kind == ImportParseError::Kind::TooLarge) {
      return fail(
          EmlUnread{EmlUnread::Kind::TooLarge, path.string() + " is larger than 64 MiB; skipped"});
    }
    return fail(EmlUnread{EmlUnread::Kind::Unreadable, bytes.error().display()});
  }
  if (is_blank(*bytes)) {
    return fail(EmlUnread{EmlUnread::Kind::Blank, "skipped malformed " + path.string()});
  }
  return std::move(*bytes);
}

void count_unreadable(IngestContext& ctx, std::optional<std::string> error,
                      ImportReporter& reporter) {
  ++ctx.progress.failed;
  ++ctx.progress.messages_done;
  ctx.checkpoint.failed = ctx.progress.failed;
  ctx.checkpoint.messages_done = ctx.progress.messages_done;
  if (error) ctx.progress.error = std::move(error);
  reporter.report(ctx.progress);
}

// Where a folder walk starts. A folder keeps its place in the checkpoint as the number of
// its entries handled, in the walk's order, with the listing it was counted against (how
// many entries and a hash of their names). Against the same listing the walk goes on after
// them, its counters from the checkpoint's; walked from the first entry again, every entry
// counted before was counted a second time, as skipped (done 24,352 of 20,000). A listing
// that changed, or one walked to its end before, is walked from its first entry with the
// counters at 0, as a file that changed is read afresh: what is stored already is skipped.
std::size_t folder_start(IngestContext& ctx, const std::vector<std::string>& entries) {
  std::string names;
  for (const auto& e : entries) {
    names += e;
    names += '\0';
  }
  const std::string hash = content_hash(names);
  ImportCheckpoint& cp = ctx.checkpoint;
  if (cp.source_size == entries.size() && cp.source_prefix_hash == hash && cp.entries_done &&
      *cp.entries_done < entries.size()) {
    return static_cast<std::size_t>(*cp.entries_done);
  }
  cp.byte_offset = 0;
  cp.messages_done = cp.imported = cp.skipped = cp.failed = 0;
  ctx.progress.messages_done = ctx.progress.imported = 0;
  ctx.progress.skipped = ctx.progress.failed = 0;
  cp.source_size = entries.size();
  cp.source_prefix_hash = hash;
  cp.entries_done = 0;
  return 0;
}

// The files are read, parsed and stored in batches as a maildir's are: one transaction a
// file wrote the shared full-text, count and contact pages again for every message, a
// tenth of a maildir's rate. A file that holds no message counts in its place.
Result<void, ImportError> walk_eml_dir(const ImportRequest& request,
                                       const std::vector<std::string>& names,
                                       SharedStoreImportSink& sink, IngestContext& ctx,
                                       ImportReporter& reporter) {
  const std::vector<fs::path> paths = list_eml_paths(request.source, names);
  ctx.progress.messages_total = paths.size();
  std::vector<std::string> listing;
  listing.reserve(paths.size());
  for (const auto& p : paths) listing.push_back(p.filename().string());
  const std::size_t start = folder_start(ctx, listing);
  BatchPipeline pipeline(request, sink, ctx, reporter, false);
  return pipeline.run([&](BatchPipeline& batch) -> Result<void, ImportError> {
    for (std::size_t i = start; i < paths.size(); ++i) {
      if (request.cancelled()) return fail(ImportError::cancelled_error());
      std::string file = paths[i].string();
      auto read = read_eml(paths[i]);
      if (read) {
        RawImportMessage m;
        m.offset = read->size();
        m.bytes = std::move(*read);
        m.source = file;
        m.index = i;
        if (!batch.add(std::move(m), file)) return {};
        continue;
      }
      const EmlUnread::Kind kind = read.error().kind;
      std::string text = std::move(read.error().text);
      const bool queued =
          batch.then([&ctx, &reporter, &batch, i, kind, file = std::move(file),
                      text = std::move(text)]() mutable -> Result<void, ImportError> {
            ctx.progress.current_file = std::move(file);
            ctx.checkpoint.entries_done = i + 1;
            switch (kind) {
              case EmlUnread::Kind::Unreadable:
                ++ctx.progress.failed;
                ctx.progress.error = std::move(text);
                ctx.checkpoint.failed = ctx.progress.failed;
                reporter.report(ctx.progress);
                break;
              case EmlUnread::Kind::TooLarge:
                record_failed_message(ctx, std::move(text), reporter);
                break;
              case EmlUnread::Kind::Blank:
                count_unreadable(ctx, std::move(text), reporter);
                break;
            }
            batch.save_when_due();
            return {};
          });
      if (!queued) return {};
    }
    return {};
  });
}

Result<void, ImportError> walk_maildir(const ImportRequest& request, SharedStoreImportSink& sink,
                                       IngestContext& ctx, ImportReporter& reporter) {
  std::vector<std::pair<std::string, std::vector<std::string>>> dirs;
  for (const char* sub : {"cur", "new"}) {
    const fs::path dir = request.source / sub;
    if (!stat_dir(dir)) continue;
    dirs.emplace_back(sub, TRY(list_dir_names(dir)));
  }
  const auto entries = list_maildir_entries(dirs);
  ctx.progress.messages_total = entries.size();
  std::vector<std::string> listing;
  listing.reserve(entries.size());
  for (const auto& e : entries) listing.push_back(e.first);
  const std::size_t start = folder_start(ctx, listing);
  BatchPipeline pipeline(request, sink, ctx, reporter, false);
  return pipeline.run([&](BatchPipeline& batch) -> Result<void, ImportError> {
    for (std::size_t i = start; i < entries.size(); ++i) {
      if (request.cancelled()) return fail(ImportError::cancelled_error());
      const auto& [rel, flags] = entries[i];
      const fs::path path = request.source / rel;
      std::optional<std::string> unreadable;
      auto file = open_for_read(path);
      if (file) {
        auto bytes = read_all(std::move(*file));
        if (bytes && !is_blank(*bytes)) {
          RawImportMessage m;
          m.offset = bytes->size();
          m.bytes = std::move(*bytes);
          m.source = rel;
          m.index = i;
          m.flags = flags;
          if (!batch.add(std::move(m), path.string())) return {};
          continue;
        }
        if (!bytes) unreadable = bytes.error().display();
      } else {
        unreadable = file.error();
      }
      const bool queued = batch.then([&ctx, &reporter, &batch, i, file = path.string(),
                                      error = std::move(unreadable)]() mutable
                                     -> Result<void, ImportError> {
        ctx.progress.current_file = std::move(file);
        ctx.checkpoint.entries_done = i + 1;
        count_unreadable(ctx, std::move(error), reporter);
        batch.save_when_due();
        return {};
      });
      if (!queued) return {};
    }
    return {};
  });
}

Result<void, ImportError> walk_mbox(const ImportRequest& request, SharedStoreImportSink& sink,
                                    IngestContext& ctx, ImportReporter& reporter) {
  auto opened = open_for_read(request.source);
  if (!opened) return fail(ImportError::io(opened.error()));
  UniqueFd file = std::move(*opened);
  std::optional<std::uint64_t> size;
  if (struct stat st{}; ::fstat(file.get(), &st) == 0)
    size = static_cast<std::uint64_t>(st.st_size);

  const std::uint64_t start = ctx.checkpoint.byte_offset;
  std::uint64_t from = 0;
  if (start > 0 && size && start < *size) {
    if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
      return fail(ImportError::io(os_error_text(errno)));
    }
    from = start;
  } else {
    if (start > 0) {
      // At or past the end: the file was read to its end before. Read it again from the
      // start; what is stored already comes back as skipped.
      ctx.checkpoint.byte_offset = 0;
      ctx.checkpoint.messages_done = ctx.checkpoint.imported = 0;
      ctx.checkpoint.skipped = ctx.checkpoint.failed = 0;
      ctx.progress.messages_done = ctx.progress.imported = 0;
      ctx.progress.skipped = ctx.progress.failed = 0;
    }
    struct stat st {};
    if (::stat(request.source.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kCountLimitBytes) {
      if (auto n = count_mbox_messages(request.source)) ctx.progress.messages_total = *n;
    }
  }

  MboxReader mbox(std::move(file), request.source.string(), from, kMboxBufferBytes);
  // Checked between messages only, a cancel waited for the end of a line that may run on for
  // the rest of the file (a sparse terabyte without a line feed).
  mbox.set_cancel([&request] { return request.cancelled(); });
  MboxReadAhead reader(std::move(mbox), kMboxReadAheadBytes);
  BatchPipeline pipeline(request, sink, ctx, reporter, true);
  return pipeline.run([&](BatchPipeline& batch) -> Result<void, ImportError> {
    while (true) {
      // Messages read but not yet stored are not handled: a cancelled job leaves them to
      // the next run, which starts after the last message stored.
      if (request.cancelled()) return fail(ImportError::cancelled_error());
      auto next = reader.next_message();
      if (!next && next.error().kind == ImportParseError::Kind::Cancelled) {
        return fail(ImportError::cancelled_error());
      }
      if (!next) return fail(ImportError::io(next.error().display()));
      if (!*next) return {};
      RawImportMessage& m = **next;
      if (m.oversize) {
        const bool queued = batch.then([&ctx, &reporter, &batch, source = m.source,
                                        offset = m.offset, text = oversize_text(m)]() mutable
                                       -> Result<void, ImportError> {
          ctx.progress.phase = core::ImportPhaseWire::Committing;
          ctx.progress.current_file = std::move(source);
          ctx.progress.bytes_done = offset;
          record_failed_message(ctx, std::move(text), reporter);
          ctx.checkpoint.byte_offset = offset;
          batch.save_when_due();
          return {};
        });
        if (!queued) return {};
        continue;
      }
      std::string source = m.source;
      if (!batch.add(std::move(m), std::move(source))) return {};
    }
  });
}

}  // namespace

void update_eta(ImportProgress& p, ImportClock::time_point started, ImportClock::time_point now) {
  if (p.messages_done < 3 || !p.messages_total) {
    p.eta_secs.reset();
    return;
  }
  if (*p.messages_total <= p.messages_done) {
    p.eta_secs = 0;
    return;
  }
  const double elapsed = std::max(0.001, std::chrono::duration<double>(now - started).count());
  const double rate = static_cast<double>(p.messages_done) / elapsed;
  const double left = static_cast<double>(*p.messages_total - p.messages_done) / rate;
  const double up = std::ceil(left);
  p.eta_secs = up >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(up);
}

Result<std::vector<std::string>, ImportError> list_dir_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(ImportError::io(os_error_text(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!mime::is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(ImportError::io(os_error_text(err)));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::uint64_t, ImportError> count_mbox_messages(const fs::path& path) {
  auto file = open_for_read(path);
  if (!file) return fail(ImportError::io(file.error()));
  MboxReader reader(std::move(*file), path.string(), 0, kCountBufferBytes);
  std::uint64_t n = 0;
  while (true) {
    auto next = reader.next_message();
    if (!next) return fail(ImportError::io(next.error().display()));
    if (!*next) return n;
    ++n;
  }
}

Result<void, ImportError> import_one_eml(const fs::path& path, std::uint64_t index,
                                         SharedStoreImportSink& sink, IngestContext& ctx,
                                         ImportReporter& reporter) {
  auto bytes = read_eml(path);
  if (!bytes) {
    switch (bytes.error().kind) {
      case EmlUnread::Kind::Unreadable:
        return fail(ImportError::io(std::move(bytes.error().text)));
      case EmlUnread::Kind::TooLarge:
        ctx.progress.current_file = path.string();
        record_failed_message(ctx, std::move(bytes.error().text), reporter);
        return {};
      case EmlUnread::Kind::Blank:
        count_unreadable(ctx, std::move(bytes.error().text), reporter);
        return {};
    }
  }
  ctx.progress.phase = core::ImportPhaseWire::Committing;
  ctx.progress.current_file = path.string();
  RawImportMessage m;
  m.offset = bytes->size();
  m.bytes = std::move(*bytes);
  m.source = path.string();
  m.index = index;
  ingest_one(m, sink, ctx, reporter);
  return {};
}

Result<ImportProgress, ImportError> run_import(const ImportRequest& request,
                                               SharedStoreImportSink& sink,
                                               ImportReporter& reporter) {
  const ImportClock::time_point started = ImportClock::now();
  ImportProgress progress;
  progress.current_file = request.source.string();
  progress.phase = core::ImportPhaseWire::Detecting;
  reporter.report(progress);

  struct stat st {};
  if (::stat(request.source.c_str(), &st) != 0) return fail(ImportError::io(os_error_text(errno)));
  // A named pipe or a device would be read by name or sniffed, and block or never end.
  if (auto text = not_regular_text(st.st_mode, SourceKind::FileOrFolder)) {
    return fail(ImportError::io(std::move(*text)));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  std::vector<std::string> names;
  if (is_dir) names = TRY(list_dir_names(request.source));
  std::optional<ImportFormat> format = detect_format(request.source, is_dir, names);
  if (!format && !is_dir) {
    if (auto file = open_for_read(request.source)) {
      char prefix[kSniffBytes];
      const ssize_t n = ::read(file->get(), prefix, sizeof prefix);
      if (n > 0 && sniff_mbox_prefix(std::string_view(prefix, static_cast<std::size_t>(n)))) {
        format = ImportFormat::Mbox;
      }
    }
  }
  if (!format) return fail(ImportError::unknown_format(request.source));

  // A file source's checkpoint counts only for the same file: same size, same first bytes.
  std::optional<SourceIdentity> identity;
  if (!is_dir) {
    if (auto id = source_identity(request.source)) identity = std::move(*id);
  }
  std::optional<ImportCheckpoint> loaded = load_checkpoint(request.checkpoint_path);
  if (loaded && !is_dir &&
      (!identity || loaded->source_size != identity->size ||
       loaded->source_prefix_hash != identity->prefix_hash)) {
    loaded.reset();
  }
  ImportCheckpoint checkpoint;
  if (loaded) {
    checkpoint = std::move(*loaded);
  } else {
    checkpoint.source_path = request.source.string();
    if (identity) {
      checkpoint.source_size = identity->size;
      checkpoint.source_prefix_hash = identity->prefix_hash;
    }
  }

  progress.phase = core::ImportPhaseWire::Parsing;
  progress.messages_done = checkpoint.messages_done;
  progress.imported = checkpoint.imported;
  progress.skipped = checkpoint.skipped;
  progress.failed = checkpoint.failed;
  progress.bytes_done = checkpoint.byte_offset;
  if (!is_dir) progress.bytes_total = static_cast<std::uint64_t>(st.st_size);
  reporter.report(progress);

  IngestContext ctx{request, progress, checkpoint, started};
  Result<void, ImportError> walked;
  const ImportStoreSettings settings(sink, request.log_fold_frames);
  switch (*format) {
    case ImportFormat::EmlFile:
      walked = import_one_eml(request.source, 0, sink, ctx, reporter);
      break;
    case ImportFormat::EmlDir:
      walked = walk_eml_dir(request, names, sink, ctx, reporter);
      break;
    case ImportFormat::Maildir:
      walked = walk_maildir(request, sink, ctx, reporter);
      break;
    case ImportFormat::Mbox:
      walked = walk_mbox(request, sink, ctx, reporter);
      break;
  }
  if (!walked) {
    if (auto saved = save_checkpoint(request.checkpoint_path, checkpoint); !saved) {
      return fail(ImportError::io(saved.error()));
    }
    return fail(walked.error());
  }
  progress.phase = core::ImportPhaseWire::Done;
  progress.eta_secs = 0;
  reporter.report(progress);
  if (auto saved = save_checkpoint(request.checkpoint_path, checkpoint); !saved) {
    return fail(ImportError::io(saved.error()));
  }
  return progress;
}

}  // namespace orlin::transfer
