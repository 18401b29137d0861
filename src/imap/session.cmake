# The IMAP session: response parser, stream and link watchdog, protocol client, tagged
# commands, and the session operations the IMAP backend calls.
list(APPEND imap_sources
  config.cpp
  session_error.cpp
  stream.cpp
  response_parser.cpp
)
list(APPEND imap_tests
  response_parser_test.cpp
)
list(APPEND imap_deps OpenSSL::SSL)
