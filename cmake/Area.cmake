# One static library and one test binary per source area. An area's sources are listed by
# name in fragments beside its CMakeLists (one fragment per concern), each appending to
#   <area>_sources, <area>_tests, <area>_deps (libraries the area links), <area>_test_deps.
# An area whose fragments list no source yet is an interface library, so dependants link.
function(orlin_area name)
  set(lib orlin_${name})
  if(${name}_sources)
    add_library(${lib} STATIC ${${name}_sources})
    target_link_libraries(${lib} PUBLIC orlin_core ${${name}_deps})
    orlin_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE orlin_core ${${name}_deps})
  endif()
  if(ORLIN_TESTS AND ${name}_tests)
    add_executable(${lib}_test ${${name}_tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${${name}_test_deps}
      GTest::gtest GTest::gmock GTest::gtest_main)
    orlin_warnings(${lib}_test)
    gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
