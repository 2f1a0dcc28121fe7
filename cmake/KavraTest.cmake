# SPDX-License-Identifier: Apache-2.0
# Tests, benchmarks and the code they share (tests/support).

# Tests, benchmarks and fuzz targets may include any file of the tree, by its
# path from the top (the layer check leaves them unchecked too).
add_library(kavra_test_includes INTERFACE)
target_include_directories(kavra_test_includes INTERFACE ${PROJECT_SOURCE_DIR})

# kavra_gtest(<name> <source>... [LABELS <label>...] [ENVIRONMENT <VAR=value>...])
# A GoogleTest executable whose tests CTest finds by asking it. LABELS and
# ENVIRONMENT go to every test it holds (next to the labels of its folder).
# Link with target_link_libraries afterwards.
function(kavra_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;ENVIRONMENT")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  kavra_warnings(${name})
  target_link_libraries(${name} PRIVATE kavra_test_includes GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens the values of its PROPERTIES, so a value of
  # several items (two labels, two variables) is set by a script of our own
  # that CTest runs after the discovery, on the tests it found.
  if(arg_LABELS OR arg_ENVIRONMENT)
    set(values "")
    foreach(property IN ITEMS LABELS ENVIRONMENT)
      if(arg_${property})
        string(APPEND values " ${property} [==[${arg_${property}}]==]")
      endif()
    endforeach()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${script}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${values})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# kavra_benchmark(<name> <source>...)
# A benchmark executable (run by hand, docs/benchmarks.md). Link with
# target_link_libraries afterwards.
function(kavra_benchmark name)
  add_executable(${name} ${ARGN})
  kavra_warnings(${name})
  target_link_libraries(${name} PRIVATE kavra_test_includes Threads::Threads)
endfunction()
