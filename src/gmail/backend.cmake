# The Gmail backend: request core, labels, sync, account operations.
list(APPEND gmail_sources
  backend_core.cpp
  backend_ops.cpp
  backend_sync.cpp
)
list(APPEND gmail_tests
  backend_test.cpp
  https_sync_test.cpp
  sync_test.cpp
)
list(APPEND gmail_test_deps orlin_testing)
