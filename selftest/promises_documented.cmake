# Every promise a case of either suite names is a heading of CONTRACT.md, so that the name a
# failure starts with leads somewhere. The names come from the built suites' own listing, never
# from their sources.
#
#   cmake -D CONTRACT=<CONTRACT.md> "-DSUITES=<suite>;<suite>..." -P promises_documented.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${CONTRACT}" headings REGEX "^### [a-z0-9-]+$")
list(TRANSFORM headings REPLACE "^### " "")
set(problems "")
set(cases 0)
foreach(suite IN LISTS SUITES)
  get_filename_component(suite_name "${suite}" NAME)
  execute_process(COMMAND "${suite}" --list --verbose OUTPUT_VARIABLE listing
                  ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${suite} --list --verbose failed (${status}): ${errors}")
  endif()
  # Brackets and semicolons would split a CMake list; no case name or promise holds one.
  string(REGEX REPLACE "[][;]" "?" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    math(EXPR cases "${cases} + 1")
    if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+promise: ([a-z0-9-]+)$")
      string(APPEND problems "${suite_name}: '${line}' names no promise\n")
    elseif(NOT CMAKE_MATCH_2 IN_LIST headings)
      string(APPEND problems "${suite_name}: ${CMAKE_MATCH_1}: promise '${CMAKE_MATCH_2}' is no "
                             "heading of CONTRACT.md\n")
    endif()
  endforeach()
endforeach()
if(NOT problems STREQUAL "" OR cases EQUAL 0)
  message(FATAL_ERROR "${problems}${cases} cases listed")
endif()
message("${cases} cases, each promise a heading of CONTRACT.md")
