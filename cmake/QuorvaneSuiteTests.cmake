# Run after a test program is linked (cmake -P): registers the program's
# GoogleTest test suites as CTest tests, up to eight suites per test in one
# process, named "<program>/<first suite>..<last suite>" (the GoogleTest
# filter lists them: `ctest -N -V`). A process of an engine program takes
# 0.1 to 0.25 s to start, most of it the dynamic loader binding the image
# codecs' and the point-cloud library's dependencies: a test run starts
# about 140 processes instead of 740 suites' or 3,000 cases'.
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
get_filename_component(program "${EXECUTABLE}" NAME)
set(suites_per_test 8)
set(script "")
list(LENGTH suites count)
foreach(first RANGE 0 ${count} ${suites_per_test})
  if(first EQUAL count)
    break()
  endif()
  list(SUBLIST suites ${first} ${suites_per_test} group)
  list(GET group 0 name)
  list(GET group -1 last)
  if(NOT last STREQUAL name)
    string(APPEND name "..${last}")
  endif()
  list(TRANSFORM group APPEND ".*")
  list(JOIN group ":" positive)
  string(APPEND script "add_test([==[${program}/${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${positive}${FILTER}]==])\n"
    "set_tests_properties([==[${program}/${name}]==] PROPERTIES LABELS [==[${labels}]==]"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
