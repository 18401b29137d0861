# The IMAP backend itself: state and folders, sync, copy location, registration, tasks,
# the safe send path and the reads.
list(APPEND imap_sources
  copy_cache.cpp
  backend_util.cpp
  backend_state.cpp
  backend_registration.cpp
  backend_copies.cpp
  backend_sync.cpp
  backend_reads.cpp
  backend_tasks.cpp
  backend_send.cpp
)
list(APPEND imap_deps PkgConfig::ZSTD)
list(APPEND imap_tests
  copy_cache_test.cpp
  backend_test.cpp
  backend_tasks_test.cpp
  backend_reads_test.cpp
  backend_dovecot_test.cpp
)
