# The IMAP session: response parser, stream and link watchdog, protocol client, tagged
# commands, and the session operations the IMAP backend calls.
list(APPEND imap_sources
  client.cpp
  config.cpp
  fetch_record.cpp
  response_parser.cpp
  session.cpp
  session_error.cpp
  session_fetch.cpp
  session_mailbox.cpp
  session_store.cpp
  session_track.cpp
  stream.cpp
  tls_login.cpp
)
list(APPEND imap_tests
  fetch_record_test.cpp
  response_parser_test.cpp
  session_rules_test.cpp
  session_dovecot_test.cpp
  session_fake_test.cpp
)
list(APPEND imap_deps OpenSSL::SSL)
list(APPEND imap_test_deps orlin_testing)
