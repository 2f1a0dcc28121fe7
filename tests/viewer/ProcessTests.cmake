# Like kavra_gtest, for tests that run the viewer and other programs: in the
# AddressSanitizer build they and the programs get the leak suppressions of
# lsan.supp (leaks inside system libraries; the file says which and why).
# Included by tests/viewer and tests/e2e.
function(kavra_process_gtest name)
  add_executable(${name} ${ARGN})
  kavra_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(_env "")
  if(KAVRA_SANITIZE STREQUAL "address")
    set(_env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/viewer/lsan.supp")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "${_env}")
endfunction()
