# SPDX-License-Identifier: Apache-2.0
# Warnings of our own targets, and the flags of sanitizer and fuzz builds,
# which apply to every target of the build folder.

set(KAVRA_WARNINGS -Wall -Wextra -Wshadow -Wcast-align -Wunused -Woverloaded-virtual
    -Wformat=2 -Wdouble-promotion)
set(KAVRA_C_WARNINGS -Wall -Wextra -Wshadow -Wformat=2)

# Warnings for one of our own targets.
function(kavra_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KAVRA_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:${KAVRA_C_WARNINGS}>)
  if(KAVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A fuzz build is an AddressSanitizer+UBSan build whose every target also
# carries libFuzzer's coverage instrumentation, so that the fuzz targets link
# the real static libraries and the fuzzer sees their branches.
if(KAVRA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KAVRA_BUILD_FUZZ needs clang (libFuzzer): -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(KAVRA_SANITIZE STREQUAL "")
    set(KAVRA_SANITIZE address)
  elseif(NOT KAVRA_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "KAVRA_BUILD_FUZZ runs under KAVRA_SANITIZE=address, not '${KAVRA_SANITIZE}'")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KAVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KAVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRA_SANITIZE must be empty, 'address' or 'thread'")
endif()
