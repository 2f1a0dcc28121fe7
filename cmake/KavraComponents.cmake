# SPDX-License-Identifier: Apache-2.0
# Components and their folders. A folder that is named but missing is an
# error: a component never drops out of the build without a word.

# kavra_add_component(<dir> [OPTIONAL])
# Adds <dir>, which must hold a CMakeLists.txt. OPTIONAL (for a folder that
# another line of work fills) adds it only when its CMakeLists.txt exists and
# says so when it does not.
function(kavra_add_component dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OPTIONAL" "" "")
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    if(arg_OPTIONAL)
      message(STATUS "Component ${dir}: no ${dir}/CMakeLists.txt yet, left out")
      return()
    endif()
    message(FATAL_ERROR "Component ${dir}: ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt does not exist")
  endif()
  add_subdirectory(${dir})
endfunction()

# kavra_add_subfolders([EXCEPT <name>...])
# Adds every direct sub-folder of the current folder (tests/, bench/, fuzz/
# and tools/ hold one folder per component), in name order. Each must hold a
# CMakeLists.txt; the folders named after EXCEPT are left to the caller.
function(kavra_add_subfolders)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "EXCEPT")
  file(GLOB subs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT subs)
  foreach(sub IN LISTS subs)
    get_filename_component(name "${sub}" NAME)
    if(NOT IS_DIRECTORY "${sub}" OR name IN_LIST arg_EXCEPT)
      continue()
    endif()
    if(NOT EXISTS "${sub}/CMakeLists.txt")
      message(FATAL_ERROR "${sub} has no CMakeLists.txt: every folder here is a component")
    endif()
    add_subdirectory("${sub}")
  endforeach()
endfunction()
