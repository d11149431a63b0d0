# Which folders each folder may include, and the check that holds the tree to it. Run by
# the configure step and again by every build (target wispfield_layering), so that an
# include across the boundary fails the build and names the file:
#   cmake -DROOT=<source tree> -P cmake/CheckLayering.cmake
#
# The effect (shell/, render/, kernels/, host/, resources/) sits above the ground floor
# (protocol/); the host side (minihost/, piplreader/, cli/, bench/, fuzz/ and the tests of
# those) reaches the effect only through the module's MainEntry and the property list in
# its file, so it may include protocol/ but no effect folder. Inside the effect every
# include points down, but for one edge that the design wants: the render context's depth
# dispatch hands the command to the three drivers, through the drivers' header alone.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# Folder (or tests/<folder>) -> the folders its files may include. The tests of the
# effect's internals (tests/shell, tests/host, ...) are free to include what they test.
set(_layering_rules
  "protocol=protocol"
  "kernels=protocol kernels"
  "host=protocol host"
  "render=protocol host kernels render"
  "resources=protocol resources"
  "shell=protocol host resources shell"
  "minihost=protocol minihost"
  "piplreader=piplreader"
  "cli=protocol minihost piplreader cli"
  "bench=protocol minihost bench"
  "fuzz=protocol minihost piplreader cli fuzz"
  "tests/minihost=protocol minihost tests"
  "tests/piplreader=protocol piplreader tests"
  "tests/cli=protocol minihost piplreader cli tests"
  "tests/preview=protocol minihost piplreader cli tests"
  "tests/reliability=protocol minihost piplreader cli tests"
  "tests/windows=protocol minihost piplreader tests")

# File -> the one include it may make beyond its folder's rule.
set(_layering_edges "host/DepthDispatch.cpp=render/RenderDrivers.h"
  # The map softening timed alone, below the module's entry.
  "bench/SoftenBench.cpp=render/MapSoftener.h")

# Appends a line to `out_var` for every include in `root` that its folder may not make.
function(wispfield_check_layering root out_var)
  set(problems)
  foreach(rule IN LISTS _layering_rules)
    string(REPLACE "=" ";" rule "${rule}")
    list(GET rule 0 folder)
    list(GET rule 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
    file(GLOB_RECURSE files RELATIVE "${root}" "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
    foreach(file IN LISTS files)
      file(STRINGS "${root}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        string(REGEX MATCH "^[^/]+" top "${included}")
        if(NOT included MATCHES "/" OR top IN_LIST allowed OR "${file}=${included}" IN_LIST _layering_edges)
          continue()
        endif()
        list(JOIN allowed ", " allowed_text)
        list(APPEND problems "${file} includes \"${included}\", but ${folder}/ may include only ${allowed_text}")
      endforeach()
    endforeach()
  endforeach()
  set(${out_var} "${problems}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT ROOT)
    message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P CheckLayering.cmake")
  endif()
  wispfield_check_layering("${ROOT}" problems)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "includes across the layout's boundaries:\n  ${text}")
  endif()
endif()
