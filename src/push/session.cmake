# The relay session of one account with its provider registration: create, register or
# renew, bind, long-poll, and the two teardowns.
list(APPEND push_sources
  cloud_push.cpp
)
list(APPEND push_tests
  cloud_push_test.cpp
)
