#pragma once
// A seeded mail corpus for store benchmarks: threads of 1 to 20 messages between a few
// hundred people, subjects and bodies built from a word list (bodies average about 4 KiB,
// some HTML, some with attachments), cut into the store calls that persist them, each with
// the full-text documents the store writer builds.
//
// The same seed gives the same corpus on every machine.

#include <cstdint>
#include <utility>
#include <vector>

#include "store/mail_rebuild.h"
#include "store/mail_records.h"

namespace orlin::bench {

struct CorpusBatch {
  store::StoreDelta delta;
  std::vector<std::pair<core::ThreadId, store::FtsDoc>> fts_docs;
};

struct CorpusStats {
  std::uint64_t messages = 0;
  std::uint64_t threads = 0;
  std::uint64_t body_bytes = 0;
};

inline constexpr std::size_t kSyncWindowThreads = 200;
inline constexpr std::size_t kEnrichmentChunkThreads = 8;

// `messages` messages of one account's inbox, in the store calls of a first sync: header
// batches first, then enrichment chunks.
std::vector<CorpusBatch> make_sync_corpus(std::uint64_t seed, std::uint64_t messages,
                                          CorpusStats* stats = nullptr);

// The same kind of mail delivered in time order, `batch_size` messages per store call, each
// call carrying the headers of the threads it touches as they stand after it (threads grow
// across calls, as with an import or a mailbox that keeps receiving mail).
std::vector<CorpusBatch> make_corpus(std::uint64_t seed, std::uint64_t messages,
                                     std::uint64_t batch_size, CorpusStats* stats = nullptr);

}  // namespace orlin::bench
