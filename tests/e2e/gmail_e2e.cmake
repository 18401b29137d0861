# The daemon with a Gmail account: a fake Gmail service over TLS on a loopback address of
# the test's own, reached under the real API host name inside a mount namespace whose
# /etc/hosts points there (orlin_ns_run), and the host's add-on reading the store.
add_executable(orlin_ns_run ns_run.cpp)
orlin_warnings(orlin_ns_run)

add_executable(orlin_gmail_e2e_test gmail_e2e_test.cpp)
target_link_libraries(orlin_gmail_e2e_test PRIVATE orlin_e2e_host GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_gmail_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_STOP_AT_DAEMON_BINARY="$<TARGET_FILE:orlin_stop_at_daemon>"
  ORLIN_NS_RUN_BINARY="$<TARGET_FILE:orlin_ns_run>"
  ORLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(orlin_gmail_e2e_test orlin-mail-engined orlin_stop_at_daemon orlin_ns_run)
orlin_warnings(orlin_gmail_e2e_test)
gtest_discover_tests(orlin_gmail_e2e_test DISCOVERY_TIMEOUT 60)

# A standalone Gmail or Microsoft 365 account that refreshes its token, then the end of input:
# the mail API and the token endpoint behind the same namespace runner.
add_executable(orlin_token_refresh_e2e_test token_refresh_e2e_test.cpp)
target_link_libraries(orlin_token_refresh_e2e_test PRIVATE orlin_e2e_host orlin_auth
  GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_token_refresh_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_NS_RUN_BINARY="$<TARGET_FILE:orlin_ns_run>")
add_dependencies(orlin_token_refresh_e2e_test orlin-mail-engined orlin_ns_run)
orlin_warnings(orlin_token_refresh_e2e_test)
gtest_discover_tests(orlin_token_refresh_e2e_test DISCOVERY_TIMEOUT 60)
