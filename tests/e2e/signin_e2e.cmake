# Standalone sign-in through the real binary: fake Google and Microsoft sign-in endpoints
# over TLS on port 443 of a loopback address, reached under their real host names inside
# the namespace of orlin_ns_run; the test plays the browser and the host's token vault.
add_executable(orlin_signin_e2e_test signin_e2e_test.cpp)
target_link_libraries(orlin_signin_e2e_test PRIVATE orlin_e2e_host orlin_auth GTest::gtest
  GTest::gtest_main)
target_compile_definitions(orlin_signin_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_NS_RUN_BINARY="$<TARGET_FILE:orlin_ns_run>")
add_dependencies(orlin_signin_e2e_test orlin-mail-engined orlin_ns_run)
orlin_warnings(orlin_signin_e2e_test)
gtest_discover_tests(orlin_signin_e2e_test DISCOVERY_TIMEOUT 60)
