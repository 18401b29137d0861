# The daemon with a Microsoft 365 account: a fake Graph mailbox over TLS on a loopback
# address of the test's own, reached under the real Graph host name inside a mount
# namespace whose /etc/hosts points there (orlin_ns_run, declared with the Gmail test).
add_executable(orlin_graph_e2e_test graph_e2e_test.cpp)
target_link_libraries(orlin_graph_e2e_test PRIVATE orlin_e2e_host GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_graph_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_STOP_AT_DAEMON_BINARY="$<TARGET_FILE:orlin_stop_at_daemon>"
  ORLIN_NS_RUN_BINARY="$<TARGET_FILE:orlin_ns_run>")
add_dependencies(orlin_graph_e2e_test orlin-mail-engined orlin_stop_at_daemon orlin_ns_run)
orlin_warnings(orlin_graph_e2e_test)
gtest_discover_tests(orlin_graph_e2e_test DISCOVERY_TIMEOUT 60)
