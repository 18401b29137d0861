# The IMAP backend: whole-message parsing with identifiers, local rule evaluation, send
# safety, folder roles, moved copies.
list(APPEND imap_sources
  rfc822.cpp
  rules.cpp
  send_safety.cpp
)
list(APPEND imap_tests
  rfc822_test.cpp
  rules_test.cpp
  send_safety_test.cpp
)
