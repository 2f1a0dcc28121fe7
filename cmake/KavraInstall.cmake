# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where (README.md, "Install and
# packages"). The folders are the same under every prefix, so that a tree
# installed into a temporary prefix and the Debian packages (prefix /usr) have
# one layout:
#
#   include/KavraSdk.h                               the public header        (dev)
#   lib/<multiarch>/libKavraSdk.so.1 (.so.1.0.0)    the SDK, SONAME .so.1    (runtime)
#   lib/<multiarch>/libKavraSdk.so                   the link-time name       (dev)
#   lib/<multiarch>/kavrasdk/libTervo.so, libPirla.so
#                                                    the transport and the player, private:
#                                                    the SDK finds them through its RUNPATH
#                                                    ($ORIGIN/kavrasdk), nothing else should
#   lib/<multiarch>/cmake/KavraSdk/                  find_package(KavraSdk)   (dev)
#   lib/<multiarch>/pkgconfig/kavrasdk.pc            pkg-config kavrasdk      (dev)
#   bin/kavra-relay, etc/kavra-relay/relay.toml, lib/systemd/system/kavra-relay.service,
#   lib/sysusers.d/kavra-relay.conf, share/doc/kavra-relay/ (relay.md, examples/relay.toml)
#   (/etc and /lib/systemd/system for the prefix /usr)                       (relay)
#   bin/kavra-view, bin/kavra-responder                                      (tools)
#   share/doc/kavrasdk/                              the guides and the API reference (doc)
#
# The words in brackets are the install components (cmake --install --component).
# The files that name the prefix (the pkg-config file, the relay's unit) are
# written at install time, so that `cmake --install build --prefix DIR` gives
# files that name DIR.

# Debian's multiarch folder under every prefix (GNUInstallDirs uses it for /usr
# only); an explicit -DCMAKE_INSTALL_LIBDIR wins.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib/<multiarch>)")
endif()
include(GNUInstallDirs)

# The private folder of the transport and the player, below the library folder.
set(KAVRA_INSTALL_PRIVATEDIR "${CMAKE_INSTALL_LIBDIR}/kavrasdk")
set(KAVRA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/KavraSdk")
set(KAVRA_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/kavrasdk")

# kavra_install()
# The install rules of every product target that this build has; the top
# CMakeLists calls it once, after the last component.
function(kavra_install)
  if(NOT TARGET KavraSdk)
    message(STATUS "Install: no libKavraSdk.so in this build, no install rules")
    return()
  endif()
  include(CMakePackageConfigHelpers)

  # The SDK finds its transport and player in its private folder.
  set_target_properties(KavraSdk PROPERTIES INSTALL_RPATH "$ORIGIN/kavrasdk")
  install(TARGETS KavraSdk
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  install(TARGETS Tervo Pirla
    LIBRARY DESTINATION ${KAVRA_INSTALL_PRIVATEDIR} COMPONENT runtime NAMELINK_SKIP)
  install(FILES ${PROJECT_SOURCE_DIR}/include/KavraSdk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

  # CMake package: KavraSdk::KavraSdk, written by hand (the build's own target
  # links build-tree views that an installed tree has no use for).
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KavraSdkConfig.cmake.in
    ${PROJECT_BINARY_DIR}/install/KavraSdkConfig.cmake
    INSTALL_DESTINATION ${KAVRA_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/KavraSdkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/install/KavraSdkConfig.cmake
    ${PROJECT_BINARY_DIR}/install/KavraSdkConfigVersion.cmake
    DESTINATION ${KAVRA_INSTALL_CMAKEDIR} COMPONENT dev)

  # pkg-config, with the prefix of the install run.
  kavra_install_at_prefix(dev ${PROJECT_SOURCE_DIR}/cmake/kavrasdk.pc.in
    "${CMAKE_INSTALL_LIBDIR}/pkgconfig/kavrasdk.pc" 644)

  # The viewer links the SDK and finds it from bin/ under any prefix ($ORIGIN
  # paths are what Debian allows a package to carry). It and the responder
  # have their install lines under tools/, whose default component is "tools".
  if(TARGET kavra-view)
    set_target_properties(kavra-view PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()

  # The relay server, its unit and its example configuration.
  if(TARGET kavra-relay)
    install(TARGETS kavra-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
    install(FILES ${PROJECT_SOURCE_DIR}/relay/example.toml
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavra-relay/examples RENAME relay.toml COMPONENT relay)
    # The configuration names passwords' hashes only; still it is readable by
    # its owner and the relay's group alone (the packages give it the group).
    kavra_install_at_prefix(relay ${PROJECT_SOURCE_DIR}/relay/example.toml "@SYSCONFDIR@/kavra-relay/relay.toml" 640)
    kavra_install_at_prefix(relay ${PROJECT_SOURCE_DIR}/relay/kavra-relay.service
      "@SYSTEMDUNITDIR@/kavra-relay.service" 644)
    # Its system user, for systemd-sysusers (the packages run it).
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavra-relay.sysusers DESTINATION lib/sysusers.d
      RENAME kavra-relay.conf COMPONENT relay)
    if(EXISTS ${PROJECT_SOURCE_DIR}/docs/relay.md)
      install(FILES ${PROJECT_SOURCE_DIR}/docs/relay.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavra-relay
        COMPONENT relay)
    endif()
    # The web view's screenshot that relay.md shows.
    if(EXISTS ${PROJECT_SOURCE_DIR}/docs/relay-web-wall.png)
      install(FILES ${PROJECT_SOURCE_DIR}/docs/relay-web-wall.png
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavra-relay COMPONENT relay)
    endif()
  endif()

  # Documentation: the guides, the API reference, the README.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KAVRA_INSTALL_DOCDIR} COMPONENT doc)
  file(GLOB docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  list(FILTER docs EXCLUDE REGEX "/relay\\.md$")
  install(FILES ${docs} DESTINATION ${KAVRA_INSTALL_DOCDIR} COMPONENT doc)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/reference)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/reference DESTINATION ${KAVRA_INSTALL_DOCDIR} COMPONENT doc)
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/tools/examples)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/examples/ DESTINATION ${KAVRA_INSTALL_DOCDIR}/examples
      COMPONENT doc FILES_MATCHING PATTERN "*.c" PATTERN "*.h")
  endif()
endfunction()

# kavra_install_at_prefix(<component> <template> <destination> <mode>)
# Installs <template> to <destination> (relative to the prefix) at install
# time, with the install run's prefix put in (cmake/KavraInstallFile.cmake).
# "@SYSCONFDIR@" in <destination> is /etc for the prefix /usr, else etc;
# "@SYSTEMDUNITDIR@" /lib/systemd/system for /usr (Debian 12), else lib/systemd/system.
function(kavra_install_at_prefix component template destination mode)
  install(CODE "
    set(KAVRA_TEMPLATE [==[${template}]==])
    set(KAVRA_DESTINATION [==[${destination}]==])
    set(KAVRA_MODE ${mode})
    set(KAVRA_VERSION ${PROJECT_VERSION})
    set(KAVRA_LIBDIR [==[${CMAKE_INSTALL_LIBDIR}]==])
    set(KAVRA_INCLUDEDIR [==[${CMAKE_INSTALL_INCLUDEDIR}]==])
    set(KAVRA_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
    set(KAVRA_STAGING [==[${PROJECT_BINARY_DIR}/install]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/KavraInstallFile.cmake]==])"
    COMPONENT ${component})
endfunction()
