# SPDX-License-Identifier: Apache-2.0
# The export check of a shared library (run by CTest through kavra_export_test):
#
#   cmake -DLIB=<file> -DEXPORTS=<name,name,...> [-DNM=<nm>] -P CheckExports.cmake
#
# Fails unless the defined dynamic symbols of LIB are exactly EXPORTS. Absolute
# symbols (the names of version nodes) are not entries and are left out.
if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(got "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND got ${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
string(REPLACE "," ";" want "${EXPORTS}")
list(SORT got)
list(SORT want)
if(NOT got STREQUAL want)
  string(REPLACE ";" " " got "${got}")
  string(REPLACE ";" " " want "${want}")
  message(FATAL_ERROR "${LIB} exports the wrong names\n  exported: ${got}\n  expected: ${want}")
endif()
list(LENGTH got n)
message(STATUS "${LIB}: exactly its ${n} entries")
