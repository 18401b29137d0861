# SMTP peers of the submission tests: a scripted in-process server and the real aiosmtpd,
# both on 127.0.0.1. Uses the temporary directories, processes and certificates of the
# network peers.
list(APPEND testing_sources smtp_peers.cpp)
set_source_files_properties(smtp_peers.cpp PROPERTIES COMPILE_DEFINITIONS
  "ORLIN_SMTP_PEER_SCRIPT=\"${CMAKE_CURRENT_SOURCE_DIR}/smtp_peer.py\"")
