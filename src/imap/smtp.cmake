# SMTP submission and the send journal interface.
list(APPEND imap_sources
  send_journal.cpp
  smtp_wire.cpp
  smtp_transport.cpp
  smtp_submit.cpp
)
list(APPEND imap_tests
  send_journal_test.cpp
  smtp_wire_test.cpp
  smtp_submit_test.cpp
  smtp_peer_test.cpp
)
list(APPEND imap_test_deps orlin_testing)
