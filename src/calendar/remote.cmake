# Calendar sources, writers and transport: the HTTPS transport, CalDAV discovery, reading,
# serialisation, merge and writing, the write lanes and gate, and the ICS, Google and Graph
# calendar readers.
list(APPEND calendar_sources
  transport.cpp
  caldav_source.cpp
  discover.cpp
  serialize.cpp
  merge.cpp
  writer.cpp
  lanes.cpp
  graph_calendar.cpp
  google_calendar.cpp
  ics_feed.cpp
)
list(APPEND calendar_tests
  transport_test.cpp
  caldav_source_test.cpp
  discover_test.cpp
  serialize_test.cpp
  writer_test.cpp
  radicale_test.cpp
  lanes_test.cpp
  provider_readers_test.cpp
  ics_feed_test.cpp
)
list(APPEND calendar_deps OpenSSL::SSL fmt::fmt)
list(APPEND calendar_test_deps orlin_testing)
