# Change-notification subscriptions for cloud push.
list(APPEND graph_sources
  subscriptions.cpp
)
list(APPEND graph_tests
  subscriptions_test.cpp
)
