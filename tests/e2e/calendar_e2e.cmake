# A host calendar account on a private Radicale through the built daemon, and beside it a
# Gmail account's calendar read from a fake Google Calendar service inside the namespace of
# orlin_ns_run (defined with the Gmail tests).
add_executable(orlin_calendar_e2e_test calendar_e2e_test.cpp)
target_link_libraries(orlin_calendar_e2e_test PRIVATE orlin_e2e_host orlin_calendar_sync
  GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_calendar_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_NS_RUN_BINARY="$<TARGET_FILE:orlin_ns_run>")
add_dependencies(orlin_calendar_e2e_test orlin-mail-engined orlin_ns_run)
orlin_warnings(orlin_calendar_e2e_test)
gtest_discover_tests(orlin_calendar_e2e_test DISCOVERY_TIMEOUT 60)
