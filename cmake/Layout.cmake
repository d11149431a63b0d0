# The folders' include paths and the check that keeps their includes pointing down.
include(${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake)

# Every target names its own headers from the project root, privately: no target hands
# the root on to those that link it (only wispfield_protocol gives others a path, to
# protocol/ alone), and the layering check below says which folders each may include.
function(wispfield_private_includes target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

wispfield_check_layering(${PROJECT_SOURCE_DIR} _layering_problems)
if(_layering_problems)
  list(JOIN _layering_problems "\n  " _layering_text)
  message(FATAL_ERROR "includes across the layout's boundaries:\n  ${_layering_text}")
endif()

# And at every build, so that an include added since the last configure stops the build.
set(_layering_globs)
foreach(_rule IN LISTS _layering_rules)
  string(REGEX REPLACE "=.*" "" _folder "${_rule}")
  list(APPEND _layering_globs ${PROJECT_SOURCE_DIR}/${_folder}/*.h ${PROJECT_SOURCE_DIR}/${_folder}/*.cpp)
endforeach()
file(GLOB_RECURSE _layering_sources CONFIGURE_DEPENDS ${_layering_globs})
set(_layering_stamp ${PROJECT_BINARY_DIR}/layering.stamp)
add_custom_command(OUTPUT ${_layering_stamp}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${_layering_stamp}
  DEPENDS ${_layering_sources} ${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake
  COMMENT "Checking that every include points down"
  VERBATIM)
add_custom_target(wispfield_layering ALL DEPENDS ${_layering_stamp})

# The links agree with the includes: no target of the host's side links the effect's
# library, directly or through another target; it reaches the effect by loading the
# module. Called once every folder has been added; FOLDERS are the host's folders, their
# subfolders included. EXCEPTIONS are targets that link
# the effect by design (a fuzzer that wants its coverage, a benchmark of one stage).
function(wispfield_check_host_links)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "FOLDERS;EXCEPTIONS")
  set(pending ${PROJECT_SOURCE_DIR})
  set(folders)
  while(pending)
    list(POP_FRONT pending dir)
    list(APPEND folders ${dir})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
  endwhile()
  set(problems)
  foreach(dir IN LISTS folders)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    set(host_side FALSE)
    foreach(top IN LISTS arg_FOLDERS)
      if(folder STREQUAL top OR folder MATCHES "^${top}/")
        set(host_side TRUE)
      endif()
    endforeach()
    if(NOT host_side)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(target IN_LIST arg_EXCEPTIONS)
        continue()
      endif()
      set(seen)
      set(walk ${target})
      while(walk)
        list(POP_FRONT walk current)
        if(current IN_LIST seen OR NOT TARGET ${current})
          continue()
        endif()
        list(APPEND seen ${current})
        if(current STREQUAL "wispfield_effect")
          list(APPEND problems "${folder}/: ${target} links wispfield_effect")
          break()
        endif()
        get_target_property(type ${current} TYPE)
        set(links)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          get_target_property(links ${current} LINK_LIBRARIES)
        endif()
        get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links interface_links)
          if(link AND NOT link MATCHES "NOTFOUND$")
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
            list(APPEND walk ${link})
          endif()
        endforeach()
      endwhile()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "the host's side links the effect:\n  ${text}")
  endif()
endfunction()
