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
