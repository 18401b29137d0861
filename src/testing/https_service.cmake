# The in-process HTTPS service of the REST transport and backend tests (loopback TLS with a
# test certificate, scripted answers and faults), and the fake Gmail mailbox behind it.
list(APPEND testing_sources https_service.cpp fake_gmail.cpp)
