# The fake push relay behind the in-process HTTPS service.
list(APPEND testing_sources fake_push_relay.cpp)
