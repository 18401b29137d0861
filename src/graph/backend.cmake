# The Graph backend: request core, folders and roles, delta sync, reads, categories and
# identifier migration.
list(APPEND graph_sources
  backend_core.cpp
  folders.cpp
  reads.cpp
  sync.cpp
  tasks.cpp
  draft_payload.cpp
  drafts.cpp
  send.cpp
  rules.cpp
)
list(APPEND graph_tests
  backend_test.cpp
  sync_test.cpp
  reads_test.cpp
  https_sync_test.cpp
  tasks_test.cpp
  draft_payload_test.cpp
  drafts_test.cpp
  send_test.cpp
  rules_test.cpp
)
list(APPEND graph_test_deps orlin_testing)
