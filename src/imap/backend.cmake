# The IMAP backend: whole-message parsing with identifiers, local rule evaluation, send
# safety, folder roles, moved copies.
list(APPEND imap_sources
  folder_map.cpp
  known_key.cpp
  moved_copies.cpp
  rfc822.cpp
  rules.cpp
  send_safety.cpp
)
list(APPEND imap_tests
  folder_map_test.cpp
  known_key_test.cpp
  moved_copies_test.cpp
  rfc822_test.cpp
  rules_test.cpp
  send_safety_test.cpp
)
