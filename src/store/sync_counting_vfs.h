#pragma once
// A test-only VFS that counts the syncs of write-ahead log files: registered as the default
// VFS for its lifetime, it forwards everything to the platform VFS and counts each xSync
// on a file SQLite opened as a WAL. Under synchronous = NORMAL a WAL commit is not synced;
// under FULL it is, so a test can tell whether a commit reached stable storage.
//
// Connections must be opened after it is installed and closed before it goes away. One
// at a time per process; not thread-safe.

#include <cstdint>

namespace orlin::store::testing {

class SyncCountingVfs {
 public:
  SyncCountingVfs();
  ~SyncCountingVfs();
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  std::int64_t wal_syncs() const;
  void reset();
};

}  // namespace orlin::store::testing
