# Task execution and sends: the offline operation queue, the store send journal, task
# execution and replay, resend jobs, the confirmed send rail, draft discard, send-later,
# snooze resurfacing, the release of scheduled sends and the settling of uncertain sends.
list(APPEND account_sources
  offline_op_queue.cpp
  send_confirmation.cpp
  send_later.cpp
  send_release.cpp
  snooze.cpp
  fault_points.cpp
  store_send_journal.cpp
  task_execution.cpp
  queue_replay.cpp
  resend_jobs.cpp
  send_rail.cpp
  draft_discard.cpp
  send_resolve.cpp
)
list(APPEND account_tests
  offline_op_queue_test.cpp
  send_confirmation_test.cpp
  snooze_test.cpp
  send_later_test.cpp
  send_release_test.cpp
  tasks_test_support.cpp
  task_execution_test.cpp
  send_rail_test.cpp
  crash_safety_test.cpp
)
