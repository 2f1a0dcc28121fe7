# SPDX-License-Identifier: Apache-2.0
# Install-time half of kavra_install_at_prefix (cmake/KavraInstall.cmake): runs
# inside `cmake --install`, where CMAKE_INSTALL_PREFIX is the install run's
# prefix. Given KAVRA_TEMPLATE, KAVRA_DESTINATION, KAVRA_MODE, KAVRA_STAGING
# and the folders relative to the prefix (KAVRA_LIBDIR, KAVRA_INCLUDEDIR,
# KAVRA_BINDIR), it writes the file and installs it (DESTDIR honoured).
#
#   *.in          @PREFIX@, @LIBDIR@, @INCLUDEDIR@, @VERSION@ replaced
#   *.service     the paths the unit names (/usr/local/bin/, /etc/kavra-relay/,
#                 the relay's documentation) moved under the prefix
#   anything else copied as it is

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "")
  set(sysconfdir "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(sysconfdir "${prefix}/etc")
  set(unitdir "${prefix}/lib/systemd/system")
endif()

file(READ "${KAVRA_TEMPLATE}" text)
get_filename_component(name "${KAVRA_DESTINATION}" NAME)
if(KAVRA_TEMPLATE MATCHES "\\.in$")
  set(PREFIX "${prefix}")
  set(LIBDIR "${KAVRA_LIBDIR}")
  set(INCLUDEDIR "${KAVRA_INCLUDEDIR}")
  set(VERSION "${KAVRA_VERSION}")
  string(CONFIGURE "${text}" text @ONLY)
elseif(KAVRA_TEMPLATE MATCHES "\\.service$")
  string(REPLACE "/usr/local/bin/" "${prefix}/${KAVRA_BINDIR}/" text "${text}")
  string(REPLACE "/etc/kavra-relay/" "${sysconfdir}/kavra-relay/" text "${text}")
  string(REGEX REPLACE "file:///usr/share/doc/[a-z-]+/relay\\.md" "file://${prefix}/share/doc/kavra-relay/relay.md"
    text "${text}")
endif()

set(dest "${KAVRA_DESTINATION}")
string(REPLACE "@SYSCONFDIR@" "${sysconfdir}" dest "${dest}")
string(REPLACE "@SYSTEMDUNITDIR@" "${unitdir}" dest "${dest}")
if(NOT IS_ABSOLUTE "${dest}")
  set(dest "${prefix}/${dest}")
endif()
get_filename_component(dest_dir "${dest}" DIRECTORY)

if(KAVRA_MODE STREQUAL "640")
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ)
else()
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
set(staged "${KAVRA_STAGING}/${name}")
file(WRITE "${staged}" "${text}")
file(INSTALL DESTINATION "${dest_dir}" TYPE FILE PERMISSIONS ${permissions} FILES "${staged}")
