#include "transfer/import_runner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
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

// Consecutive messages of one walk, stored together (see ingest_batch). A full batch is
// parsed on a thread of its own while the job's thread reads on and stores the batches
// before it, in source order, up to the request's `span_batches` in one transaction. At
// most the request's `parsing_batches` batches wait besides the one being read (with their
// rows), and none is stored once the job is cancelled. The checkpoint moves only with what
// is committed, and is saved whenever the count of handled messages passes a multiple of
// 50.
class Batch {
 public:
  Batch(const ImportRequest& request, SharedStoreImportSink& sink, IngestContext& ctx,
        ImportReporter& reporter, bool offsets)
      : request_(request),
        sink_(sink),
        ctx_(ctx),
        reporter_(reporter),
        offsets_(offsets),
        saved_at_(ctx.progress.messages_done / kCheckpointEvery) {}

  void add(RawImportMessage m) {
    bytes_ += m.bytes.size();
    messages_.push_back(std::move(m));
    if (messages_.size() >= std::max<std::size_t>(request_.batch_messages, 1) ||
        bytes_ >= kBatchBytes) {
      submit();
    }
  }

  // Stores every message read so far; false (the rest left to a later run) once the job
  // is cancelled.
  [[nodiscard]] bool flush() {
    submit();
    while (!pending_.empty()) {
      if (request_.cancelled()) return false;
      store_front();
    }
    return true;
  }

  void save_when_due() {
    const std::uint64_t step = ctx_.progress.messages_done / kCheckpointEvery;
    if (step == saved_at_) return;
    saved_at_ = step;
    save_quietly(request_, ctx_.checkpoint);
  }

 private:
  struct Pending {
    PreparedBatch prepared;
    std::atomic<bool> parsed{false};
    std::jthread parser;  // declared last: joined before `prepared` goes
  };

  void submit() {
    if (messages_.empty()) return;
    auto pending = std::make_unique<Pending>();
    pending->parser = std::jthread([pending = pending.get(), batch = std::move(messages_),
                                    account = sink_.account_id()]() mutable {
      pending->prepared = prepare_batch(std::move(batch), account, kParseWorkers);
      pending->parsed.store(true, std::memory_order_release);
    });
    messages_.clear();
    bytes_ = 0;
    pending_.push_back(std::move(pending));
    if (pending_.size() > request_.parsing_batches && !request_.cancelled()) store_front();
  }

  // Stores the front batch, and in the same transaction each next one already parsed by
  // the time the ones before are written (up to the request's `span_batches`): waiting for
  // a parse would hold the lock with nothing to write.
  void store_front() {
    std::vector<std::unique_ptr<Pending>> span;
    auto take_front = [&] {
      span.push_back(std::move(pending_.front()));
      pending_.pop_front();
      span.back()->parser.join();
      return &span.back()->prepared;
    };
    PreparedBatch* first = take_front();
    NextPreparedBatch more;
    if (request_.span_batches > 1) {
      more = [&]() -> PreparedBatch* {
        if (span.size() >= request_.span_batches || pending_.empty() || request_.cancelled() ||
            !pending_.front()->parsed.load(std::memory_order_acquire)) {
          return nullptr;
        }
        return take_front();
      };
    }
    // One save (a synced file) for the batches of one transaction.
    store_prepared_batches(*first, more, sink_, ctx_, reporter_, offsets_,
                           [&](const PreparedBatch& stored) {
                             if (offsets_ && !stored.raw.empty()) {
                               ctx_.checkpoint.byte_offset = stored.raw.back().offset;
                             }
                           });
    save_when_due();
  }

  const ImportRequest& request_;
  SharedStoreImportSink& sink_;
  IngestContext& ctx_;
  ImportReporter& reporter_;
  bool offsets_;
  std::uint64_t saved_at_;
  std::vector<RawImportMessage> messages_;
  std::size_t bytes_ = 0;
  std::deque<std::unique_ptr<Pending>> pending_;
};

Result<void, ImportError> walk_eml_dir(const ImportRequest& request,
                                       const std::vector<std::string>& names,
                                       SharedStoreImportSink& sink, IngestContext& ctx,
                                       ImportReporter& reporter) {
  const std::vector<fs::path> paths = list_eml_paths(request.source, names);
  ctx.progress.messages_total = paths.size();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (request.cancelled()) return fail(ImportError::cancelled_error());
    ctx.progress.current_file = paths[i].string();
    if (auto r = import_one_eml(paths[i], i, sink, ctx, reporter); !r) {
      ++ctx.progress.failed;
      ctx.progress.error = r.error().text;
      ctx.checkpoint.failed = ctx.progress.failed;
      reporter.report(ctx.progress);
    }
    if (ctx.progress.messages_done % kCheckpointEvery == 0) save_quietly(request, ctx.checkpoint);
  }
  return {};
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
  Batch batch(request, sink, ctx, reporter, false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (request.cancelled()) return fail(ImportError::cancelled_error());
    const auto& [rel, flags] = entries[i];
    const fs::path path = request.source / rel;
    ctx.progress.current_file = path.string();
    auto file = open_for_read(path);
    if (!file) {
      if (!batch.flush()) return fail(ImportError::cancelled_error());
      count_unreadable(ctx, file.error(), reporter);
      continue;
    }
    auto bytes = read_all(std::move(*file));
    if (!bytes) {
      if (!batch.flush()) return fail(ImportError::cancelled_error());
      count_unreadable(ctx, bytes.error().display(), reporter);
      continue;
    }
    if (is_blank(*bytes)) {
      if (!batch.flush()) return fail(ImportError::cancelled_error());
      count_unreadable(ctx, std::nullopt, reporter);
      continue;
    }
    ctx.progress.phase = core::ImportPhaseWire::Committing;
    RawImportMessage m;
    m.offset = bytes->size();
    m.bytes = std::move(*bytes);
    m.source = rel;
    m.index = i;
    m.flags = flags;
    batch.add(std::move(m));
  }
  if (!batch.flush()) return fail(ImportError::cancelled_error());
  return {};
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

  MboxReadAhead reader(MboxReader(std::move(file), request.source.string(), from, kMboxBufferBytes),
                       kMboxReadAheadBytes);
  Batch batch(request, sink, ctx, reporter, true);
  while (true) {
    // Messages read but not yet stored are not handled: a cancelled job leaves them to
    // the next run, which starts after the last message stored.
    if (request.cancelled()) return fail(ImportError::cancelled_error());
    auto next = reader.next_message();
    if (!next) {
      (void)batch.flush();
      return fail(ImportError::io(next.error().display()));
    }
    if (!*next) break;
    RawImportMessage& m = **next;
    ctx.progress.phase = core::ImportPhaseWire::Committing;
    ctx.progress.current_file = m.source;
    if (m.oversize) {
      if (!batch.flush()) return fail(ImportError::cancelled_error());
      ctx.progress.bytes_done = m.offset;
      record_failed_message(ctx, oversize_text(m), reporter);
      ctx.checkpoint.byte_offset = m.offset;
      batch.save_when_due();
      continue;
    }
    batch.add(std::move(m));
  }
  if (!batch.flush()) return fail(ImportError::cancelled_error());
  return {};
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
  auto file = open_for_read(path);
  if (!file) return fail(ImportError::io(file.error()));
  auto bytes = read_all(std::move(*file));
  if (!bytes) {
    if (bytes.error().kind == ImportParseError::Kind::TooLarge) {
      ctx.progress.current_file = path.string();
      record_failed_message(ctx, path.string() + " is larger than 64 MiB; skipped", reporter);
      return {};
    }
    return fail(ImportError::io(bytes.error().display()));
  }
  if (is_blank(*bytes)) {
    ++ctx.progress.failed;
    ++ctx.progress.messages_done;
    ctx.checkpoint.failed = ctx.progress.failed;
    ctx.checkpoint.messages_done = ctx.progress.messages_done;
    ctx.progress.error = "skipped malformed " + path.string();
    reporter.report(ctx.progress);
    return {};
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
