# Shared build helpers.

macro(kavra_add_component dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt
# (tests/, bench/ and fuzz/ hold one folder per component).
macro(kavra_add_subfolders)
  file(GLOB _kavra_subs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _kavra_subs)
  foreach(_kavra_sub IN LISTS _kavra_subs)
    if(IS_DIRECTORY "${_kavra_sub}" AND EXISTS "${_kavra_sub}/CMakeLists.txt")
      add_subdirectory("${_kavra_sub}")
    endif()
  endforeach()
endmacro()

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

if(KAVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KAVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A GoogleTest executable registered with CTest. Extra arguments are sources;
# link with target_link_libraries afterwards.
function(kavra_gtest name)
  add_executable(${name} ${ARGN})
  kavra_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
