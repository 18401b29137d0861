#pragma once
// One import job from start to end, on the calling (blocking-pool) thread (an mbox or
// maildir walk reads and parses its batches on threads of its own): classify the
// source, restore the job's checkpoint when it still describes the same source, walk the
// messages in a fixed order through the ingest step, keep the counters and the estimate of
// the time left, report progress, save the checkpoint every 50 messages and when the walk
// ends, and stop between two messages once the job is cancelled.
//
// Running the same job again resumes it: an mbox source continues at the checkpoint's
// byte offset, a folder after the entries the checkpoint counted, and every message already
// stored is counted as skipped, never written twice. A checkpoint of a file source is used
// only while the file has the size and the leading bytes it had when the checkpoint was
// made, one of a folder while it lists the same entries; otherwise the job starts fresh.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "transfer/import_progress.h"
#include "transfer/ingest.h"

namespace orlin::transfer {

inline constexpr std::uint64_t kCheckpointEvery = 50;
// At most this many bytes of messages are stored under one hold of the store lock (and at
// most the request's `batch_messages` messages).
inline constexpr std::size_t kBatchBytes = 16u << 20;
// The bound of a walk's first batch (see ImportRequest::first_batch_messages).
inline constexpr std::size_t kFirstBatchBytes = 2u << 20;
inline constexpr std::size_t kMboxBufferBytes = 262144;
// How far an mbox walk reads ahead of the batches it stores, in message bytes.
inline constexpr std::size_t kMboxReadAheadBytes = 4u << 20;
inline constexpr std::size_t kCountBufferBytes = 8192;
inline constexpr std::uint64_t kCountLimitBytes = 33554432;

// The final progress, or what ended the job.
Result<ImportProgress, ImportError> run_import(const ImportRequest& request,
                                               SharedStoreImportSink& sink,
                                               ImportReporter& reporter);

// Reads and ingests one file holding one message.
Result<void, ImportError> import_one_eml(const fs::path& path, std::uint64_t index,
                                         SharedStoreImportSink& sink, IngestContext& ctx,
                                         ImportReporter& reporter);

// Entry names in byte order (names that are not UTF-8 left out), or the system's text.
Result<std::vector<std::string>, ImportError> list_dir_names(const fs::path& dir);

// How many messages an mbox file holds.
Result<std::uint64_t, ImportError> count_mbox_messages(const fs::path& path);

}  // namespace orlin::transfer
