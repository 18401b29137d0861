# Mbox export and the attachment listing over read-only connections, and their jobs.
list(APPEND transfer_sources
  mbox_export.cpp
  export_runner.cpp
  export_jobs.cpp
)
list(APPEND transfer_tests
  mbox_export_test.cpp
)
