/*
 * Puts a thin layer between SQLite and the platform VFS that counts syncs of WAL files and passes
 * the work on. Each open file is a ShimFile with the platform's own file object directly behind it
 * in the same allocation, and each method looks up that object and calls its counterpart. The
 * constructor makes the layer the default VFS and the destructor gives that place back. The
 * counter and both VFS pointers are process-wide, which is why there can be just one instance at a
 * time.
 */
#include "store/sync_counting_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

namespace orlin::store::testing {

namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;
std::int64_t g_wal_syncs = 0;

// SQLite knows a file by its sqlite3_file pointer, so base has to stay the first member for the
// casts back to ShimFile to hold.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool is_wal;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int shim_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int shim_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int shim_sync(sqlite3_file* f, int flags) {
  // Counted before the call is passed on, so a sync that fails counts too.
  if (reinterpret_cast<ShimFile*>(f)->is_wal) ++g_wal_syncs;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int shim_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int shim_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int shim_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int shim_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int shim_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, pp);
}
int shim_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int shim_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, pp);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells SQLite
// that the shared memory methods, which WAL needs, and the fetch methods are present.
const sqlite3_io_methods kShimMethods = {
    3,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_file_size,
    shim_lock,
    shim_unlock,
    shim_check_reserved,
    shim_file_control,
    shim_sector_size,
    shim_device,
    shim_shm_map,
    shim_shm_lock,
    shim_shm_barrier,
    shim_shm_unmap,
    shim_fetch,
    shim_unfetch,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  // The memory behind the shim belongs to the same block, because szOsFile asks SQLite for both
  // sizes together.
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = g_real->xOpen(g_real, name, shim->real, flags, out);
  // SQLite calls xClose after a failed open too if pMethods is set, so the shim sets it exactly
  // when the platform did.
  shim->base.pMethods = shim->real->pMethods ? &kShimMethods : nullptr;
  return rc;
}

}  // namespace

SyncCountingVfs::SyncCountingVfs() {
  g_real = sqlite3_vfs_find(nullptr);
  EXPECT_NE(g_real, nullptr);
  // The copy keeps the platform's functions for deleting, path handling, randomness and time; the
  // fields set below are the ones that differ.
  std::memcpy(&g_shim, g_real, sizeof(g_shim));
  g_shim.zName = "orlin-sync-counting";
  // With 8-byte pointers ShimFile takes 24 bytes, so the platform's file object starts at byte 24.
  g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_shim.xOpen = shim_open;
  g_shim.pNext = nullptr;
  g_wal_syncs = 0;
  EXPECT_EQ(sqlite3_vfs_register(&g_shim, 1), SQLITE_OK);
}

SyncCountingVfs::~SyncCountingVfs() {
  sqlite3_vfs_unregister(&g_shim);
  // Registering a VFS that is already registered is allowed and here makes the platform's the
  // default again.
  sqlite3_vfs_register(g_real, 1);
}

std::int64_t SyncCountingVfs::wal_syncs() const { return g_wal_syncs; }
void SyncCountingVfs::reset() { g_wal_syncs = 0; }

}  // namespace orlin::store::testing
