# Mailbox import and export through the real binary: progress and answers on the event
# stream, the stored rows read back from the encrypted database.
add_executable(orlin_transfer_e2e_test transfer_e2e_test.cpp)
target_link_libraries(orlin_transfer_e2e_test PRIVATE orlin_e2e_host orlin_store orlin_transfer
  GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_transfer_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>")
add_dependencies(orlin_transfer_e2e_test orlin-mail-engined)
orlin_warnings(orlin_transfer_e2e_test)
gtest_discover_tests(orlin_transfer_e2e_test DISCOVERY_TIMEOUT 60)
