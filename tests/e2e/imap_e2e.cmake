# The daemon with a real IMAP account: a private Dovecot, aiosmtpd, doveadm as the other
# client, and the host's add-on reading the store.
add_executable(orlin_imap_e2e_test imap_e2e_test.cpp)
target_link_libraries(orlin_imap_e2e_test PRIVATE orlin_e2e_host GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_imap_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_STOP_AT_DAEMON_BINARY="$<TARGET_FILE:orlin_stop_at_daemon>"
  ORLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(orlin_imap_e2e_test orlin-mail-engined orlin_stop_at_daemon)
orlin_warnings(orlin_imap_e2e_test)
# The slowest tests of the suite: a cost puts them first in a parallel run.
gtest_discover_tests(orlin_imap_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES COST 1000)

# Re-keying an IMAP account onto a new id over the same mailbox.
add_executable(orlin_imap_rekey_e2e_test imap_rekey_e2e_test.cpp)
target_link_libraries(orlin_imap_rekey_e2e_test PRIVATE orlin_e2e_host GTest::gtest GTest::gtest_main)
target_compile_definitions(orlin_imap_rekey_e2e_test PRIVATE
  ORLIN_DAEMON_BINARY="$<TARGET_FILE:orlin-mail-engined>"
  ORLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(orlin_imap_rekey_e2e_test orlin-mail-engined)
orlin_warnings(orlin_imap_rekey_e2e_test)
gtest_discover_tests(orlin_imap_rekey_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES COST 1000)
