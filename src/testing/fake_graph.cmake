# The fake Microsoft Graph mailbox behind the in-process HTTPS service.
list(APPEND testing_sources fake_graph.cpp)
list(APPEND testing_deps orlin_auth)
