# SPDX-License-Identifier: Apache-2.0
# Cross-build for Windows x86-64 with MinGW-w64 (the posix-threads variant,
# which std::thread needs), statically linked against its runtime, with Wine
# as the emulator that runs tests and test discovery.
#
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DKAVRA_WIN_DEPS=$(scripts/win/build-deps.sh)
#
# KAVRA_WIN_DEPS (or the environment variable of that name) is the prefix of
# the cross-built FFmpeg, SDL2 and GoogleTest that scripts/win/build-deps.sh
# makes; it may be left out only by that script itself, which builds them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KAVRA_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KAVRA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVRA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVRA_MINGW_HOST}-windres)
set(CMAKE_DLLTOOL ${KAVRA_MINGW_HOST}-dlltool)

if(NOT KAVRA_WIN_DEPS AND DEFINED ENV{KAVRA_WIN_DEPS})
  set(KAVRA_WIN_DEPS "$ENV{KAVRA_WIN_DEPS}")
endif()
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRA_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KAVRA_MINGW_HOST} ${KAVRA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KAVRA_WIN_DEPS)
  # pkg-config sees the cross-built libraries only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${KAVRA_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# No MinGW runtime DLLs to ship: libgcc, libstdc++ and winpthread go inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Boost is header-only here (Asio, smart pointers): the host's headers serve,
# but only its boost/ folder may be on the include path, never the host's
# whole /usr/include. A folder in the build tree holds one link to it.
if(EXISTS /usr/include/boost/version.hpp AND CMAKE_BINARY_DIR)
  set(_kavra_boost_dir "${CMAKE_BINARY_DIR}/win-boost-include")
  if(NOT EXISTS "${_kavra_boost_dir}/boost")
    file(MAKE_DIRECTORY "${_kavra_boost_dir}")
    file(CREATE_LINK /usr/include/boost "${_kavra_boost_dir}/boost" SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR "${_kavra_boost_dir}" CACHE PATH "Boost headers (the host's boost/ folder only)")
  set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
  set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "")
endif()

# Wine's 64-bit loader (Debian keeps it off PATH) runs what the build made.
find_program(KAVRA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KAVRA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVRA_WINE64}")
endif()
