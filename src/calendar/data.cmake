# The calendar data core: the event model and error, iCalendar lines and components, zone
# tables from VTIMEZONE, event parsing, the multistatus reader and recurrence expansion.
list(APPEND calendar_sources
  model.cpp
  util.cpp
  ics.cpp
  tz.cpp
  machine_zone.cpp
  ics_parse.cpp
  multistatus.cpp
  expand.cpp
)
list(APPEND calendar_tests
  model_test.cpp
  ics_test.cpp
  tz_test.cpp
  ics_parse_test.cpp
  multistatus_test.cpp
  expand_test.cpp
)
list(APPEND calendar_deps date::date-tz)
