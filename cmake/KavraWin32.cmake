# SPDX-License-Identifier: Apache-2.0
# Windows build helpers: the system libraries as targets, DLL exports from
# .def files, and import libraries that take a companion library's entries
# by ordinal only.

# Every name given to target_link_libraries must be a target: the Windows
# libraries we link, as Kavra::win_<name>.
foreach(_kavra_lib IN ITEMS ws2_32 mswsock iphlpapi user32 gdi32 crypt32)
  add_library(Kavra::win_${_kavra_lib} INTERFACE IMPORTED)
  set_target_properties(Kavra::win_${_kavra_lib} PROPERTIES INTERFACE_LINK_LIBRARIES ${_kavra_lib})
endforeach()

# Exports of a DLL as its .def file lists them (names and ordinals), and
# nothing else: CORVEL_EXPORT's dllexport marks are ignored in favour of the
# file.
function(kavra_win32_def target def_file)
  target_sources(${target} PRIVATE ${def_file})
  target_link_options(${target} PRIVATE "LINKER:--exclude-all-symbols")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def_file})
endfunction()

# An import library of <dll_target> whose entries are NONAME: a module linked
# against it imports them by ordinal, as the companion libraries are taken.
# Creates the imported target <dll_target>_ordinals.
function(kavra_win32_ordinal_import dll_target def_file)
  get_filename_component(_name ${def_file} NAME_WE)
  set(_noname_def "${CMAKE_CURRENT_BINARY_DIR}/${_name}-ordinals.def")
  file(READ ${def_file} _def)
  string(REGEX REPLACE "(@[0-9]+)" "\\1 NONAME" _def "${_def}")
  file(WRITE ${_noname_def} "${_def}")
  set(_lib "${CMAKE_CURRENT_BINARY_DIR}/lib${_name}-ordinals.a")
  add_custom_command(OUTPUT ${_lib}
    COMMAND ${CMAKE_DLLTOOL} -d ${_noname_def} -l ${_lib} -D $<TARGET_FILE_NAME:${dll_target}>
    DEPENDS ${_noname_def} ${def_file}
    COMMENT "Import library of ${dll_target} by ordinal")
  add_custom_target(${dll_target}_ordinals_lib DEPENDS ${_lib})
  add_library(${dll_target}_ordinals INTERFACE IMPORTED GLOBAL)
  set_target_properties(${dll_target}_ordinals PROPERTIES INTERFACE_LINK_LIBRARIES ${_lib})
  add_dependencies(${dll_target}_ordinals ${dll_target}_ordinals_lib ${dll_target})
endfunction()
