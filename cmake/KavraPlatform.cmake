# SPDX-License-Identifier: Apache-2.0
# The platform layer: each platform piece has one portable header and one
# implementation per platform, <stem>_posix.cpp (or .c) and <stem>_win32.cpp
# (docs/internals.md, "The platform seam").

# Which implementation this build takes: _win32 for Windows (also when cross
# compiling with a MinGW-w64 toolchain file), _posix everywhere else.
if(WIN32)
  set(KAVRA_PLATFORM_SUFFIX _win32)
else()
  set(KAVRA_PLATFORM_SUFFIX _posix)
endif()

# kavra_platform_sources(<var> <stem>...)
# Sets <var> to this platform's file of every stem (a path without the suffix,
# relative to the current folder: "thread/Lock" gives thread/Lock_posix.cpp).
# A stem without a file for this platform is an error.
function(kavra_platform_sources var)
  set(files "")
  foreach(stem IN LISTS ARGN)
    set(found "")
    foreach(ext IN ITEMS .cpp .c)
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${stem}${KAVRA_PLATFORM_SUFFIX}${ext}")
        set(found "${CMAKE_CURRENT_SOURCE_DIR}/${stem}${KAVRA_PLATFORM_SUFFIX}${ext}")
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${stem}: no ${stem}${KAVRA_PLATFORM_SUFFIX}.cpp for ${CMAKE_SYSTEM_NAME}")
    endif()
    list(APPEND files "${found}")
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# The regex of every platform's implementation files, for folders that glob
# their sources: filter these out and name the stems with kavra_platform_sources.
set(KAVRA_PLATFORM_FILE_REGEX "_(posix|win32)\\.(c|cpp)$")
