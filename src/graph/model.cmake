# The Graph wire model: messages, recipients, headers, attachments, thread headers and the
# URL and Base64 codecs.
list(APPEND graph_sources
  model.cpp
)
list(APPEND graph_tests
  model_test.cpp
)
