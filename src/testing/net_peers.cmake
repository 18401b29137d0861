# Peers of the trust-path tests: certificates made in memory, tinyproxy, microsocks,
# openssl s_server and an in-process HTTPS peer, all on 127.0.0.1.
list(APPEND testing_sources net_peers.cpp)
list(APPEND testing_deps OpenSSL::SSL OpenSSL::Crypto)
# Radicale over TLS for the calendar tests.
list(APPEND testing_sources radicale_peer.cpp)
