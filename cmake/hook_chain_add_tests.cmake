# hook_chain_add_tests(TOOL <target or path>
#                      [PROFILES <suite>...]      hook_chain, hook_chain_contract (default: both)
#                      [EXPECT <file>]            the cases the tool is known to fail (--expect)
#                      [PREFIX <text>]            put before each test's name
#                      [ARGS <word>...]           more options for every run of a suite
#                      [PROPERTIES <name> <value>...])
#
# Registers each case of the chosen suites as a CTest test of the calling project, named
# <PREFIX><suite>.<case> and run as `<suite> --exact <case> --tool <tool> [--expect <file>]
# <ARGS>...`. The cases are read from each suite's own --list when the project builds, after
# the tool when it is a target of the project (as gtest_discover_tests does with a test
# program), so a newer suite's cases appear without touching the project. A relative TOOL path
# or EXPECT file is taken from the calling directory's source folder.
include_guard(GLOBAL)

set(_hook_chain_discover_script "${CMAKE_CURRENT_LIST_DIR}/hook_chain_discover_cases.cmake")

function(hook_chain_add_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TOOL;EXPECT;PREFIX" "PROFILES;ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hook_chain_add_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TOOL)
    message(FATAL_ERROR "hook_chain_add_tests: give TOOL, a target or the path of the vesk to check")
  endif()
  if(NOT arg_PROFILES)
    set(arg_PROFILES hook_chain hook_chain_contract)
  endif()

  set(depends "")
  if(TARGET ${arg_TOOL})
    set(tool "$<TARGET_FILE:${arg_TOOL}>")
    get_target_property(imported ${arg_TOOL} IMPORTED)
    if(NOT imported)
      set(depends ${arg_TOOL})
    endif()
  else()
    get_filename_component(tool "${arg_TOOL}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(arguments --tool "${tool}")
  if(arg_EXPECT)
    get_filename_component(expect "${arg_EXPECT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${expect}")
      message(FATAL_ERROR "hook_chain_add_tests: the EXPECT file ${expect} does not exist")
    endif()
    # Read by every run, so an edit counts from the next ctest on, without a build.
    list(APPEND arguments --expect "${expect}")
  endif()
  list(APPEND arguments ${arg_ARGS})

  foreach(profile IN LISTS arg_PROFILES)
    if(NOT profile MATCHES "^(hook_chain|hook_chain_contract)$")
      message(FATAL_ERROR "hook_chain_add_tests: PROFILES takes hook_chain and "
                          "hook_chain_contract, not \"${profile}\"")
    endif()
    string(MAKE_C_IDENTIFIER "${arg_PREFIX}${profile}" id)
    set(cases "${CMAKE_CURRENT_BINARY_DIR}/${id}_cases.cmake")
    add_custom_target(${id}_discover_cases ALL
      COMMAND ${CMAKE_COMMAND} -D "SUITE=$<TARGET_FILE:hook_chain::${profile}>"
              -D "PREFIX=${arg_PREFIX}${profile}" -D "OUTPUT=${cases}"
              "-D PROPERTIES=${arg_PROPERTIES}" "-D ARGS=${arguments}"
              -P "${_hook_chain_discover_script}"
      BYPRODUCTS "${cases}"
      COMMENT "Listing the cases of ${profile}"
      VERBATIM)
    if(depends)
      add_dependencies(${id}_discover_cases ${depends})
    endif()
    set(include "${CMAKE_CURRENT_BINARY_DIR}/${id}_include.cmake")
    file(WRITE "${include}"
      "if(EXISTS \"${cases}\")\n"
      "  include(\"${cases}\")\n"
      "else()\n"
      "  add_test(${id}_NOT_BUILT ${id}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
  endforeach()
endfunction()
