# Message parsing shared by the backends, import and the send resolver.
list(APPEND mime_sources
  body_parts.cpp
  gmime_handle.cpp
  html_text.cpp
  message.cpp
  utf8.cpp
)
list(APPEND mime_tests
  body_parts_test.cpp
  message_test.cpp
  text_test.cpp
)
list(APPEND mime_deps PkgConfig::GMIME)
