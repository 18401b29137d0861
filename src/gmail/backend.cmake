# The Gmail backend: request core, labels, sync, account operations, tasks, drafts and
# sends, reads, settings and the mailbox watch.
list(APPEND gmail_sources
  backend_core.cpp
  backend_drafts.cpp
  backend_ops.cpp
  backend_reads.cpp
  backend_settings.cpp
  backend_sync.cpp
  backend_tasks.cpp
  backend_watch.cpp
)
list(APPEND gmail_tests
  account_test.cpp
  backend_test.cpp
  drafts_test.cpp
  https_faults_test.cpp
  https_sync_test.cpp
  reads_test.cpp
  settings_test.cpp
  sync_test.cpp
  tasks_test.cpp
)
list(APPEND gmail_test_deps orlin_testing)
