# The message index of IMAP accounts: stable identifiers, threading, the index itself and
# its persisted form.
list(APPEND imap_sources
  ids.cpp
  threading.cpp
  message_index.cpp
  message_index_moves.cpp
  index_entry.cpp
  index_persistence.cpp
)
list(APPEND imap_tests
  ids_test.cpp
  shared_text_test.cpp
  threading_test.cpp
  index_invariants.cpp
  index_uid_set_test.cpp
  index_optional_test.cpp
  message_index_test.cpp
  index_persistence_test.cpp
)
