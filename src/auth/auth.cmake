# Credentials and trust: TLS trust and pins, proxies, the token endpoint client, token
# stores and sources, the host token broker and vault, loopback sign-in and identity checks.

# The public roots are the machine's Mozilla set, embedded at build time.
set(ORLIN_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of public roots compiled into the daemon")
set(orlin_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/public_roots_data.cpp)
add_custom_command(
  OUTPUT ${orlin_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${ORLIN_CA_BUNDLE} -DOUT=${orlin_roots_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake
  DEPENDS ${ORLIN_CA_BUNDLE} ${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake
  COMMENT "Embedding the public root certificates"
  VERBATIM)

list(APPEND auth_sources
  ${orlin_roots_cpp}
  io_error.cpp
  codec.cpp
  tls_roots.cpp
  proxy.cpp
  account_trust.cpp
  tls_pin.cpp
  tls_client.cpp
  auth_error.cpp
  url.cpp
  oauth_tokens.cpp
  file_token_store.cpp
  token_broker.cpp
  host_token_store.cpp
  token_client.cpp
  token_source.cpp
  keychain.cpp
  loopback.cpp
  identity.cpp
)
list(APPEND auth_tests
  proxy_test.cpp
  account_trust_test.cpp
  tls_pin_test.cpp
  auth_error_test.cpp
  url_test.cpp
  oauth_tokens_test.cpp
  token_broker_test.cpp
  token_client_test.cpp
  token_source_test.cpp
  keychain_test.cpp
  loopback_test.cpp
  identity_test.cpp
)
list(APPEND auth_deps OpenSSL::SSL OpenSSL::Crypto)
list(APPEND auth_test_deps orlin_testing)
