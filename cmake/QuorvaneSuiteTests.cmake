# Run after a test program is linked (cmake -P): registers one CTest test per
# GoogleTest test suite of the program, each running its suite's cases in one
# process. A process of an engine program takes about 0.1 s to start (the
# point-cloud library's dependencies): per suite instead of per case, a test
# run starts about 700 processes instead of 3,000.
#
# -D EXECUTABLE=<program> -D CTEST_FILE=<file to write> -D LABELS=<a,b,...>
# -D WORKING_DIRECTORY=<dir> [-D FILTER=-<negative GoogleTest filter>]
cmake_minimum_required(VERSION 3.20)

if(FILTER AND NOT FILTER MATCHES "^-")
  message(FATAL_ERROR "${EXECUTABLE}: only a negative filter (-A.*:B.*) combines with a suite's own")
endif()
set(filter_args)
if(FILTER)
  set(filter_args "--gtest_filter=*${FILTER}")
endif()
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests ${filter_args}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

# The listing names a suite on a line of its own ("Suite." or
# "Prefix/Suite/0.  # TypeParam = ..."), its cases indented below it.
# Comments (type and value parameters) go, and with them any character a
# CMake list would not split.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REGEX REPLACE "[];[]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\. *$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  [^ ]" AND suite)
    list(APPEND suites "${suite}")
    set(suite "")
  endif()
endforeach()

string(REPLACE "," ";" labels "${LABELS}")
set(script "")
foreach(suite IN LISTS suites)
  string(APPEND script "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*${FILTER}]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${labels}]==]"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
