# SPDX-License-Identifier: Apache-2.0
# Include folders: a product target publishes only its own public headers.
#
# Every header of the tree is included by its path from the top of the tree
# ("proto/media/MediaFormat.h"), so handing the top folder to a target hands
# it every header there is. Instead each library gets views: folders in the
# build tree holding links to the chosen headers under their paths from the
# top. A library's PUBLIC view holds the headers its consumers may include, its
# PRIVATE view the rest of its own; a consumer sees only the public views of
# what it links (docs/build.md, "Include folders"). Tests, benchmarks and fuzz
# targets may include anything and get the top folder (kavra_test_includes).

# kavra_header_view(<target> <PUBLIC|PRIVATE|INTERFACE> <glob>... [EXCLUDE <regex>...])
# Links the headers matching the globs (paths from the top of the tree, as
# "proto/wire/*.h"), less those matching an EXCLUDE regex, into the view
# <build>/include/<target>-<scope>/ and gives it to <target> as an include
# folder of that scope. One view per target and scope; a glob that matches
# nothing is an error. The view is made again at every configure run, and the
# globs are checked at every build, so a new header joins its view without a
# word. Where the file system has no symbolic links the view holds copies,
# which a configure run refreshes.
function(kavra_header_view target scope)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  if(NOT scope MATCHES "^(PUBLIC|PRIVATE|INTERFACE)$")
    message(FATAL_ERROR "kavra_header_view(${target} ${scope} ...): the scope is PUBLIC, PRIVATE or INTERFACE")
  endif()
  string(TOLOWER "${scope}" kind)
  set(view "${PROJECT_BINARY_DIR}/include/${target}-${kind}")
  get_property(done GLOBAL PROPERTY KAVRA_HEADER_VIEWS)
  if(view IN_LIST done)
    message(FATAL_ERROR "kavra_header_view: ${target} has a ${scope} view already; give every glob in one call")
  endif()
  set_property(GLOBAL APPEND PROPERTY KAVRA_HEADER_VIEWS "${view}")

  set(headers "")
  foreach(pattern IN LISTS arg_UNPARSED_ARGUMENTS)
    file(GLOB matched CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${pattern}")
    foreach(regex IN LISTS arg_EXCLUDE)
      list(FILTER matched EXCLUDE REGEX "${regex}")
    endforeach()
    if(NOT matched)
      message(FATAL_ERROR "kavra_header_view(${target} ${scope} ...): no header matches ${pattern}")
    endif()
    list(APPEND headers ${matched})
  endforeach()

  file(REMOVE_RECURSE "${view}")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${header}")
    get_filename_component(folder "${view}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${header}" "${view}/${rel}" COPY_ON_ERROR SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "${view}")
endfunction()
