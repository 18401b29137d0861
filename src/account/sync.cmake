# The sync side of an account runtime: the sync cycle, per-mailbox sync, resync
# reconciliation, body enrichment, urgent fetches, local rules after sync, folder
# discovery, backfill landing and the attachment-details backfill.
list(APPEND account_sources
  sync_cycle.cpp
  mailbox_sync.cpp
  resync_reconcile.cpp
  stored_headers.cpp
  thread_fetcher.cpp
  body_enrichment.cpp
  urgent_fetch.cpp
  local_rules_after_sync.cpp
  attach_meta_backfill.cpp
  scope_discovery.cpp
  backfill_landing.cpp
)
# The sync tests open real encrypted stores with the store tests' own fixtures.
list(APPEND account_tests
  sync_test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../store/test_support.cpp
  sync_cycle_test.cpp
  mailbox_sync_test.cpp
  enrichment_test.cpp
  local_rules_after_sync_test.cpp
  scope_discovery_test.cpp
  attach_meta_backfill_test.cpp
  backfill_landing_test.cpp
)
