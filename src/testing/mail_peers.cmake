# Mail peers of the IMAP session tests: a private Dovecot on 127.0.0.1 with helpers that run
# doveadm for changes made behind the client's back, and a scripted in-process IMAP server
# for the faults a real server will not produce.
list(APPEND testing_sources
  dovecot_peer.cpp
  scripted_imap_server.cpp
)
