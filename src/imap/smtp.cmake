# SMTP submission.
list(APPEND imap_sources
  smtp_wire.cpp
  smtp_transport.cpp
  smtp_submit.cpp
)
list(APPEND imap_tests
  smtp_wire_test.cpp
  smtp_submit_test.cpp
  smtp_peer_test.cpp
)
list(APPEND imap_test_deps orlin_testing)
