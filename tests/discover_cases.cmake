# Writes one CTest test per case of a built suite, named <prefix>.<case>, from the suite's own
# --list, as gtest_discover_tests does for GoogleTest: the names come from the program, so no
# layout of its source can hide a case.
#
#   cmake -D SUITE=<program> -D PREFIX=<name> -D OUTPUT=<file> [-D "PROPERTIES=<name;value...>"]
#         [-D "ARGS=<arg;...>"] -P discover_cases.cmake
# PROPERTIES, when given, are set on every test (its tier label and hang guard); ARGS are added
# to every test's command line.
execute_process(COMMAND "${SUITE}" --list OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" names "${listing}")
set(arguments "")
foreach(word IN LISTS ARGS)
  string(APPEND arguments " [==[${word}]==]")
endforeach()
set(properties "")
foreach(word IN LISTS PROPERTIES)
  string(APPEND properties " [==[${word}]==]")
endforeach()
set(script "")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  string(APPEND script "add_test([==[${PREFIX}.${name}]==] [==[${SUITE}]==] --exact [==[${name}]==]${arguments})\n")
  if(NOT properties STREQUAL "")
    string(APPEND script "set_tests_properties([==[${PREFIX}.${name}]==] PROPERTIES${properties})\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${SUITE} --list named no case")
endif()
file(WRITE "${OUTPUT}" "${script}")
