# Mailbox import: reading sources, checkpoints, message ingest, the runner and its job.
list(APPEND transfer_sources
  import_source.cpp
  checkpoint.cpp
  ingest.cpp
  import_runner.cpp
  import_job.cpp
)
list(APPEND transfer_tests
  import_source_test.cpp
  checkpoint_test.cpp
  import_runner_test.cpp
  import_job_test.cpp
  test_support.cpp
)
