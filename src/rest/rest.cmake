# The HTTPS transports of the REST backends (Gmail and Microsoft Graph) and the HTTPS client
# under the Gmail one and the push relay's, the bearer-token wrappers and the retry
# arithmetic.
list(APPEND rest_sources
  gmail_http.cpp
  gmail_raw_read.cpp
  gmail_tls_transport.cpp
  graph_http.cpp
  graph_tls_transport.cpp
  http_wire.cpp
  https_client.cpp
  https_core.cpp
  json_bound.cpp
  retry.cpp
  tls_steps.cpp
)
list(APPEND rest_tests
  gmail_raw_read_test.cpp
  gmail_tls_transport_test.cpp
  graph_tls_transport_test.cpp
  retry_test.cpp
)
list(APPEND rest_deps OpenSSL::SSL)
list(APPEND rest_test_deps orlin_testing)
