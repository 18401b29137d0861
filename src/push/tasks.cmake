# The push tasks of one account (the worker that owns the relay session, the supervisor that
# reports its health and wakes the account) and the host's four push commands.
list(APPEND push_sources
  push_task.cpp
  control.cpp
)
list(APPEND push_tests
  push_task_test.cpp
  control_test.cpp
)
list(APPEND push_deps orlin_account)
