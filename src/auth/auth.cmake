# Credentials and trust: TLS trust and pins, proxies, the token endpoint client, token
# stores and sources, the host token broker and vault, loopback sign-in and identity checks.

list(APPEND auth_sources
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
