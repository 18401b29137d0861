# The push relay's wire client (credential, origin and identifier rules, the bearer-carrying
# transport, one call with its limits) and the checks every relay envelope passes.
list(APPEND push_sources
  relay_client.cpp
  relay_ingest.cpp
)
list(APPEND push_tests
  relay_client_test.cpp
  relay_ingest_test.cpp
)
list(APPEND push_test_deps orlin_testing)
