# A host calendar account on a private Radicale through the built daemon.
add_executable(orlin_calendar_e2e_test calendar_e2e_test.cpp)
target_link_libraries(orlin_calendar_e2e_test PRIVATE orlin_e2e_host orlin_calendar_sync
  GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_calendar_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>")
add_dependencies(orlin_calendar_e2e_test orlin-mail-engined)
orlin_warnings(orlin_calendar_e2e_test)
gtest_discover_tests(orlin_calendar_e2e_test DISCOVERY_TIMEOUT 60)
