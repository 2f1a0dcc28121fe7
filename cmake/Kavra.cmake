# SPDX-License-Identifier: Apache-2.0
# The build helpers (docs/build.md, "Helpers"). The top CMakeLists includes
# this file once, before any component.
#
#   KavraFlags.cmake           warnings, sanitizers, the fuzz build's instrumentation
#   KavraComponents.cmake      kavra_add_component, kavra_add_subfolders
#   KavraHeaders.cmake         kavra_header_view: a target's PUBLIC and PRIVATE headers
#   KavraPlatform.cmake        kavra_platform_sources: the *_posix or *_win32 files
#   KavraSharedLibrary.cmake   kavra_shared_library, kavra_export_test (CheckExports.cmake)
#   KavraTest.cmake            kavra_gtest, kavra_benchmark and kavra_test_includes
#   KavraFuzz.cmake            kavra_fuzzer
#   KavraInstall.cmake         the install folders, kavra_install (the top calls it last)
include(${CMAKE_CURRENT_LIST_DIR}/KavraFlags.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraComponents.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraHeaders.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraPlatform.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraSharedLibrary.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraTest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraFuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraInstall.cmake)
