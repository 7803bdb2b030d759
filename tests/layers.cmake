# The arrows between the source directories point one way: the library
# (src/common) includes nothing of the program; the command line's toolkit
# (src/lumo/cli) and the command rows (src/lumo/commands) include only the
# toolkit and the library; the doctor and a front end of its own (the hooks,
# the tool server, top, the page, the link's program) include the toolkit, the
# library and their own directory, never a command row or another front end. Only the entry and
# the command table see every row.
#
#   cmake -DSOURCE_DIR=<checkout> -P tests/layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(problems "")
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp)
foreach(source IN LISTS sources)
  if(source MATCHES "^src/common/")
    set(allowed "")
  elseif(source MATCHES "^src/lumo/(cli|commands)/")
    set(allowed "cli")
  elseif(source MATCHES "^src/lumo/(doctor|host|link|mcp|top|web)/")
    set(allowed "cli|${CMAKE_MATCH_1}")
  else()
    continue()  # main.cpp and the command table
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"lumo/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"lumo/([^/\"]*)[/\"].*$" "\\1" area "${line}")
    if(allowed STREQUAL "" OR NOT area MATCHES "^(${allowed})$")
      string(STRIP "${line}" line)
      string(APPEND problems "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "includes that point the wrong way:${problems}")
endif()
list(LENGTH sources count)
message(STATUS "${count} source files, every include pointing down")
