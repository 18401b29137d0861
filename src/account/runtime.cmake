# The account task: its runtime state, backoff and cadence, messages and replies, the task
# with its supervision and loop, the message service and the release of due schedules.
list(APPEND account_sources
  account_runtime.cpp
  backoff.cpp
  cadence.cpp
  replies.cpp
  account_msg.cpp
  task_calls.cpp
  release.cpp
  message_service.cpp
  account_loop.cpp
  account_task.cpp
)
list(APPEND account_tests
  account_runtime_test.cpp
  backoff_test.cpp
)
list(APPEND account_deps orlin_writer)
list(APPEND account_test_deps orlin_testing)
list(APPEND account_tests
  cadence_test.cpp
  replies_test.cpp
  account_task_test.cpp
  account_loop_test.cpp
)
