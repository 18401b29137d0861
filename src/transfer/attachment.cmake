# The attachment result of fetched and extracted attachments is built by the account
# message service; its table of cases lives with the other attachment jobs.
list(APPEND transfer_tests
  attachment_result_test.cpp
)
list(APPEND transfer_test_deps orlin_account)
