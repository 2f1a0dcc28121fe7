# SPDX-License-Identifier: Apache-2.0
# Fuzz targets (KAVRA_BUILD_FUZZ=ON, clang). The whole build folder is
# instrumented for libFuzzer and built with AddressSanitizer+UBSan
# (KavraFlags.cmake), so a fuzz target links the same static libraries as the
# product and the tests. scripts/ci.d/fuzz.sh runs them.

# kavra_fuzzer(<name> <source>...)
# A libFuzzer executable. Link the libraries under test with
# target_link_libraries afterwards.
function(kavra_fuzzer name)
  add_executable(${name} ${ARGN})
  kavra_warnings(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE kavra_test_includes)
endfunction()
