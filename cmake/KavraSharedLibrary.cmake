# SPDX-License-Identifier: Apache-2.0
# The three shared libraries (libKavraSdk.so, libTervo.so, libPirla.so) are
# made one way and checked one way.

# Whether the sanitizer runtimes come with the executable (sanitizer and fuzz
# builds), in which case a shared library cannot resolve all its symbols alone.
if(KAVRA_SANITIZE STREQUAL "")
  set(KAVRA_SANITIZED OFF)
else()
  set(KAVRA_SANITIZED ON)
endif()

# kavra_shared_library(<name> VERSION_SCRIPT <file> EXPORTS <symbol>... [DEF <file>] [SOURCES <source>...])
# A shared library whose version script decides what it exports, and which
# leaves no symbol undefined (checked at link time outside sanitizer builds).
# EXPORTS names every symbol it must export, for kavra_export_test. On
# Windows the .def file (DEF) decides instead: <name>.dll with its names and
# ordinals (cmake/KavraWin32.cmake).
function(kavra_shared_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION_SCRIPT;DEF" "EXPORTS;SOURCES")
  if(WIN32)
    if(NOT arg_DEF)
      message(FATAL_ERROR "kavra_shared_library(${name}): a Windows build needs DEF")
    endif()
    add_library(${name} SHARED ${arg_SOURCES})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX PREFIX "" KAVRA_EXPORTS "${arg_EXPORTS}")
    kavra_win32_def(${name} ${arg_DEF})
    kavra_warnings(${name})
    return()
  endif()
  if(NOT arg_VERSION_SCRIPT OR NOT arg_EXPORTS)
    message(FATAL_ERROR "kavra_shared_library(${name}): VERSION_SCRIPT and EXPORTS are required")
  endif()
  get_filename_component(map "${arg_VERSION_SCRIPT}" ABSOLUTE)
  add_library(${name} SHARED ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX KAVRA_EXPORTS "${arg_EXPORTS}")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
  if(NOT KAVRA_SANITIZED)
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
  kavra_warnings(${name})
endfunction()

# kavra_export_test(<test> <library> [LABELS <label>...])
# A CTest test that fails unless <library> exports exactly the EXPORTS of its
# kavra_shared_library call (cmake/CheckExports.cmake).
function(kavra_export_test test library)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LABELS")
  get_target_property(exports ${library} KAVRA_EXPORTS)
  if(NOT exports)
    message(FATAL_ERROR "kavra_export_test(${test}): ${library} was not made by kavra_shared_library")
  endif()
  string(REPLACE ";" "," exports "${exports}")
  set(nm "${CMAKE_NM}")
  if(NOT nm)
    set(nm nm)
  endif()
  add_test(NAME ${test}
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${library}> -DEXPORTS=${exports} -DNM=${nm}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(${test} PROPERTIES TIMEOUT 60)
  if(arg_LABELS)
    set_tests_properties(${test} PROPERTIES LABELS "${arg_LABELS}")
  endif()
endfunction()
