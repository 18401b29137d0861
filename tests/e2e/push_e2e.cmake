# The daemon with cloud push: a Gmail account whose API host is a fake with the mailbox
# watch (inside the namespace of orlin_ns_run) and a fake push relay on 127.0.0.1, both with
# a test CA the daemon's environment names as its trust store.
add_executable(orlin_push_e2e_test push_e2e_test.cpp)
target_link_libraries(orlin_push_e2e_test PRIVATE orlin_e2e_host GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_push_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_NS_RUN_BINARY="$<TARGET_FILE:orlin_ns_run>")
add_dependencies(orlin_push_e2e_test orlin-mail-engined orlin_ns_run)
orlin_warnings(orlin_push_e2e_test)
gtest_discover_tests(orlin_push_e2e_test DISCOVERY_TIMEOUT 60)
