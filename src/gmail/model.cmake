# The Gmail wire model: codecs, labels and the folder tree, the message part tree, messages
# and thread headers.
list(APPEND gmail_sources
  codecs.cpp
  labels.cpp
  model.cpp
  parts.cpp
)
list(APPEND gmail_tests
  codecs_test.cpp
  labels_test.cpp
  model_test.cpp
  parts_test.cpp
)
