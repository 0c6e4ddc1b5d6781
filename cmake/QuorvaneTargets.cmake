# Helpers shared by every directory of the build.

# Options every project target links: language level, warnings, sanitizers.
add_library(quorvane_options INTERFACE)
target_compile_features(quorvane_options INTERFACE cxx_std_17)
target_compile_options(quorvane_options INTERFACE -Wall -Wextra)
# In a batch of files (unity build) GCC takes every file but the batch's own
# for a header, and would warn of each class whose members use a type of its
# file's anonymous namespace, which is sound within one file.
if(QUORVANE_UNITY_LIBRARIES OR QUORVANE_UNITY_TESTS)
  target_compile_options(quorvane_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
# In a ThreadSanitizer build, or an AddressSanitizer build with UBSan in the
# input libraries only, a target is instrumented (ThreadSanitizer, UBSan)
# unless it has the property QUORVANE_PLAIN (see
# QUORVANE_TSAN_PLAIN_LIBRARIES and QUORVANE_INPUT_LIBRARIES below).
set(quorvane_partly_sanitized "$<OR:$<BOOL:${QUORVANE_TSAN}>,$<BOOL:${QUORVANE_SANITIZE_INPUTS}>>")
set(quorvane_instrumented "$<AND:${quorvane_partly_sanitized},$<NOT:$<BOOL:$<TARGET_PROPERTY:QUORVANE_PLAIN>>>>")
if(QUORVANE_WERROR)
  # Instrumented code keeps its warnings as warnings: its own (GCC's -Wtsan,
  # warnings that follow inlining) the plain build has not seen.
  target_compile_options(quorvane_options INTERFACE $<$<NOT:${quorvane_instrumented}>:-Werror>)
endif()
if(QUORVANE_SANITIZE_INPUTS AND NOT QUORVANE_SANITIZE)
  message(FATAL_ERROR "QUORVANE_SANITIZE_INPUTS needs QUORVANE_SANITIZE")
endif()
if(QUORVANE_PLAIN_FROM)
  # Archives linked from another build folder must come from the same
  # compiler at the same build type.
  load_cache("${QUORVANE_PLAIN_FROM}" READ_WITH_PREFIX plain_ CMAKE_CXX_COMPILER CMAKE_BUILD_TYPE)
  get_filename_component(plain_compiler "${plain_CMAKE_CXX_COMPILER}" REALPATH)
  get_filename_component(own_compiler "${CMAKE_CXX_COMPILER}" REALPATH)
  if(NOT QUORVANE_SANITIZE_INPUTS OR NOT plain_compiler STREQUAL own_compiler OR
     NOT plain_CMAKE_BUILD_TYPE STREQUAL CMAKE_BUILD_TYPE)
    message(FATAL_ERROR "QUORVANE_PLAIN_FROM needs QUORVANE_SANITIZE_INPUTS and a folder built by "
      "${CMAKE_CXX_COMPILER} at ${CMAKE_BUILD_TYPE} (${QUORVANE_PLAIN_FROM}: ${plain_CMAKE_CXX_COMPILER} at "
      "${plain_CMAKE_BUILD_TYPE})")
  endif()
endif()
# With QUORVANE_SANITIZE a target is sanitized (AddressSanitizer, UBSan):
# every target, or with QUORVANE_SANITIZE_INPUTS the instrumented ones only.
set(quorvane_sanitized "$<OR:$<NOT:$<BOOL:${QUORVANE_SANITIZE_INPUTS}>>,${quorvane_instrumented}>")
if(QUORVANE_SANITIZE)
  # The instrumented targets of QUORVANE_SANITIZE_INPUTS at -O1: the checks,
  # not the optimiser, set the speed of the stage's tests, and a file
  # compiles in about nine tenths of the time. The test programs and fuzz
  # harnesses are plain there (quorvane_memory_program). GCC's UBSan set
  # leaves out a float-to-integer conversion out of range
  # (static_cast<int>(1e300)), which clang's includes: named on its own, as
  # the fuzzing does, so that both compilers check it.
  set(memory_sanitizers address,undefined,float-cast-overflow)
  target_compile_options(quorvane_options INTERFACE
    "$<${quorvane_sanitized}:-fsanitize=${memory_sanitizers};-fno-omit-frame-pointer>" "$<${quorvane_instrumented}:-O1>")
  target_link_options(quorvane_options INTERFACE -fsanitize=${memory_sanitizers})
endif()
if(QUORVANE_SANITIZE OR QUORVANE_FUZZ)
  # Under AddressSanitizer Eigen would over-allocate and offset its heap blocks
  # itself, while the prebuilt libraries (Ceres) allocate and free them with
  # plain malloc: matrices handed across would be freed at the wrong address.
  # The sanitizer's malloc aligns to 16 bytes like glibc's, so keep the
  # libraries' convention (Eigen asserts the alignment of every block).
  # Plain code keeps it without the definition.
  target_compile_definitions(quorvane_options INTERFACE "$<${quorvane_sanitized}:EIGEN_MALLOC_ALREADY_ALIGNED=1>")
endif()
if(QUORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVANE_FUZZ needs clang: configure with CXX=clang++ (scripts/fuzz does)")
  endif()
  # Coverage for libFuzzer in every project target; any sanitizer report,
  # a float-to-int conversion out of range included, ends the run.
  set(fuzz_sanitizers address,undefined,float-cast-overflow)
  target_compile_options(quorvane_options INTERFACE
    -fsanitize=fuzzer-no-link,${fuzz_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quorvane_options INTERFACE -fsanitize=${fuzz_sanitizers})
endif()
if(QUORVANE_TSAN)
  # Instrumented code at -O1: the sanitizer's checks, not the optimiser,
  # set its speed (the thread tests run about 7 % longer than at -O2), and it
  # compiles in about three quarters of the time.
  target_compile_options(quorvane_options INTERFACE "$<${quorvane_instrumented}:-fsanitize=thread;-fno-omit-frame-pointer;-O1>")
  # Files compiled without instrumentation report their buffers
  # (util/sanitizer_ranges.hpp); defined in every instrumented target, so
  # that its inline functions are the same in every file that includes it
  # (no plain library does).
  target_compile_definitions(quorvane_options INTERFACE $<${quorvane_instrumented}:QUORVANE_TSAN_RANGES>)
  target_link_options(quorvane_options INTERFACE -fsanitize=thread)
endif()

# Libraries the ThreadSanitizer build compiles plain, exactly as the build
# without it does, so that the compiler cache hands it their objects: the
# numerical code that starts no thread, takes no lock and holds no shared
# ownership (no std::shared_ptr, no cv::Mat), run on one thread at a time by
# its instrumented callers. What it reads and writes goes unchecked, a loss
# the thread tests can bear: the state threads share is handed over, locked
# and released in instrumented code. A library that gains a thread, an atomic
# or shared ownership leaves this list: an unseen atomic reference count
# would show as a race where it frees.
set(QUORVANE_TSAN_PLAIN_LIBRARIES
  parameters estimation triangulation isosurface auto_exposure
  optimization_problem optimization_residuals optimization_solver optimization_imu optimization_ceres
  map_optimizer slam_window_numerics slam_window_key_frames
  odometry_filter odometry_sensors odometry_geometry odometry_visual_update
  calibcore_camera calibcore_spline)

# The libraries that an AddressSanitizer build with QUORVANE_SANITIZE_INPUTS
# (scripts/test's memory stage) checks with UBSan as well: those that read
# outside input (configuration, calibration, recordings, maps, sequences, the
# front door's inputs, the calibration tool's datasets) or handle memory by
# hand (util, the tracker's records and image kernels). Test programs and
# fuzz harnesses are plain there (quorvane_memory_program).
set(QUORVANE_INPUT_LIBRARIES
  util parameters api_types recorder replay replay_driver slam_map front_door evaluation
  tracker_records tracker_kernels tracker_outliers
  calibcore_records calibtool_readers calibtool_dataset calibtool_targets calibtool_video calibtool_util)

# quorvane_prebuilt_archive(<namespace> <archive_var>)
# The archive of quorvane_<namespace> in the build folder QUORVANE_PLAIN_FROM,
# which the memory checks link instead of compiling the library again (the
# library's own target keeps its name, its dependencies and its settings, and
# compiles one empty file). That folder must be built from the same sources
# by the same compiler: scripts/test builds it first.
function(quorvane_prebuilt_archive ns archive_var)
  file(RELATIVE_PATH folder "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  set(archive "${QUORVANE_PLAIN_FROM}/${folder}/libquorvane_${ns}.a")
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "QUORVANE_PLAIN_FROM: ${archive} is missing; build ${QUORVANE_PLAIN_FROM} first")
  endif()
  set(source "${PROJECT_BINARY_DIR}/prebuilt.cpp")
  if(NOT EXISTS "${source}")
    file(WRITE "${source}" "// The library's code comes from the archive of QUORVANE_PLAIN_FROM.\n")
  endif()
  set(${archive_var} "${archive}" PARENT_SCOPE)
endfunction()

# quorvane_add_library(<namespace> [DEPS <targets>...] [PRIVATE_DEPS <targets>...]
#                      [INCLUDE_ROOT <dir> HEADERS <dir>])
# Builds every *.cpp of the current directory into quorvane_<namespace>, with the
# alias quorvane::<namespace>. Headers are included as "<namespace>/file.hpp"
# for internals and <quorvane/file.hpp> for the public interface. The global
# property QUORVANE_LIBRARIES lists the libraries in the order they were added
# (lowest layer first; cmake/QuorvanePackage.cmake installs them).
# A library whose headers live apart from its sources (the calibration
# engine: calibcore/include/calibcore/<stage>/ beside calibcore/src/<stage>/)
# names the folder its headers are included from (INCLUDE_ROOT) and the
# folder of its own headers (HEADERS), both relative to the current
# directory; scripts/check-includes counts the HEADERS folder as the library's.
function(quorvane_add_library ns)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT;HEADERS" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # The internal headers (src/) serve the build only; an installed library
  # hands on the public headers alone.
  set(include_dirs
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>" "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  if(ARG_INCLUDE_ROOT)
    get_filename_component(root "${ARG_INCLUDE_ROOT}" ABSOLUTE)
    list(APPEND include_dirs "$<BUILD_INTERFACE:${root}>")
  endif()
  if(NOT sources)
    # A folder of headers only: an interface target carrying its dependencies.
    add_library(quorvane_${ns} INTERFACE)
    add_library(quorvane::${ns} ALIAS quorvane_${ns})
    target_include_directories(quorvane_${ns} INTERFACE ${include_dirs})
    target_link_libraries(quorvane_${ns} INTERFACE ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY QUORVANE_LIBRARIES quorvane_${ns})
    return()
  endif()
  if(QUORVANE_SANITIZE_INPUTS AND QUORVANE_PLAIN_FROM AND NOT ns IN_LIST QUORVANE_INPUT_LIBRARIES)
    quorvane_prebuilt_archive(${ns} archive)
    set(sources "${PROJECT_BINARY_DIR}/prebuilt.cpp")
    list(PREPEND ARG_DEPS "$<BUILD_INTERFACE:${archive}>")
  endif()
  add_library(quorvane_${ns} STATIC ${sources})
  add_library(quorvane::${ns} ALIAS quorvane_${ns})
  target_include_directories(quorvane_${ns} PUBLIC ${include_dirs})
  # The project's options stay inside the build: an installed library does
  # not hand its warnings or sanitizer flags to the programs that link it.
  target_link_libraries(quorvane_${ns}
    PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:quorvane_options> ${ARG_PRIVATE_DEPS})
  # Position-independent: the shared libquorvane is linked from these objects.
  set_target_properties(quorvane_${ns} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if((QUORVANE_TSAN AND ns IN_LIST QUORVANE_TSAN_PLAIN_LIBRARIES) OR
     (QUORVANE_SANITIZE_INPUTS AND NOT ns IN_LIST QUORVANE_INPUT_LIBRARIES))
    set_target_properties(quorvane_${ns} PROPERTIES QUORVANE_PLAIN ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVANE_LIBRARIES quorvane_${ns})
  # A batch of files shares the headers' parsing and instantiations: about
  # 40 % less compile time. Names in a file's anonymous namespace must
  # therefore be unique within its library.
  if(QUORVANE_UNITY_LIBRARIES)
    set_target_properties(quorvane_${ns} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # Not with clang: its precompiled header records the build folder's path,
  # so the compiler cache would serve none of the library's objects to the
  # other build folders (ThreadSanitizer, shared, pip), and clang gains less
  # than a tenth of the library's time from it.
  list(LENGTH sources count)
  if(QUORVANE_PRECOMPILE AND count GREATER_EQUAL 6 AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_precompile_headers(quorvane_${ns} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/precompiled/library.hpp")
  endif()
endfunction()

# quorvane_memory_program(<target>)
# A test program or fuzz harness is plain in the memory checks' build
# (QUORVANE_SANITIZE_INPUTS), as in the build without sanitizers: with
# QUORVANE_PLAIN_FROM it links the objects that folder compiled for it
# instead of compiling its files again (every other build lists a program's
# objects in <target>.objects beside its build files); where that folder has
# none, it compiles them plain. The program still runs under both sanitizers
# (their runtime is linked; every allocation goes through it) and the
# libraries under test are checked; code it instantiates from their headers
# (templates, inline functions) may be linked from its plain copy.
function(quorvane_memory_program target)
  if(NOT QUORVANE_SANITIZE_INPUTS)
    file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}.objects"
      CONTENT "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
    return()
  endif()
  set_target_properties(${target} PROPERTIES QUORVANE_PLAIN ON)
  file(RELATIVE_PATH folder "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  set(list "${QUORVANE_PLAIN_FROM}/${folder}/${target}.objects")
  if(NOT QUORVANE_PLAIN_FROM OR NOT EXISTS "${list}")
    return()
  endif()
  file(STRINGS "${list}" objects)
  foreach(object ${objects})
    if(NOT EXISTS "${object}")
      return()
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  set_target_properties(${target} PROPERTIES SOURCES "${objects}" QUORVANE_OBJECTS_FROM_PLAIN ON)
endfunction()

# The programs and fuzz harnesses of the memory checks (quorvane_add_tests'
# MEMORY, tests/fuzz/): `cmake --build <dir> --target quorvane_memory_checks`
# builds only them.
add_custom_target(quorvane_memory_checks)

# quorvane_tests_precompiled(<variant>)
# One precompiled tests.hpp for every test program of a variant, compiled
# once by the object library quorvane_tests_precompiled<variant> with the
# test programs' options (a precompiled header is about ten seconds of
# compiler time per program). The variant "" compiles at
# QUORVANE_TEST_OPTIMIZATION, "_optimized" at the build type's level. A
# program whose options would not match its variant fails the build: the
# compiler warns of an unusable precompiled header (-Winvalid-pch) and
# warnings fail scripts/test's build.
function(quorvane_tests_precompiled variant)
  set(target quorvane_tests_precompiled${variant})
  if(TARGET ${target})
    return()
  endif()
  set(source "${PROJECT_BINARY_DIR}/tests_precompiled${variant}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Compiles cmake/precompiled/tests.hpp once for every test program.\n")
  add_library(${target} OBJECT "${source}")
  target_link_libraries(${target} PRIVATE quorvane_options GTest::gtest GTest::gmock Eigen3::Eigen opencv_core)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(QUORVANE_SANITIZE_INPUTS)
    # Matches the plain test programs (quorvane_memory_program).
    set_target_properties(${target} PROPERTIES QUORVANE_PLAIN ON)
  endif()
  if(NOT variant)
    quorvane_test_optimization(${target})
  endif()
  target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/precompiled/tests.hpp")
endfunction()

# A test program's own files compile at QUORVANE_TEST_OPTIMIZATION: the
# compiler's optimiser is most of its time on test code, while the engine's
# libraries the programs link keep the build type's level.
function(quorvane_test_optimization target)
  if(QUORVANE_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${QUORVANE_TEST_OPTIMIZATION})
  endif()
endfunction()

# quorvane_fail_empty_selection(<test>...)
# Tests that run the cases a GoogleTest filter selects fail when it selects
# none: GoogleTest passes an empty run, so a renamed suite would leave its
# test green and checking nothing.
function(quorvane_fail_empty_selection)
  set_tests_properties(${ARGN} PROPERTIES FAIL_REGULAR_EXPRESSION "Running 0 tests from")
endfunction()

# quorvane_add_tests(<name> [ONE_PROCESS] [PROCESSES <test> <filter>...] [DEPS <targets>...]
#                    [THREAD_SOURCES <files>...] [DISCOVER_FILTER <filter>] [OPTIMIZED])
# One GoogleTest executable <name>_tests from every *_test.cpp of the current
# directory and its sub-folders (but those of a sub-folder with a
# CMakeLists.txt of its own, a program of its own); each test suite is registered with CTest as
# a test that runs the suite's cases in one process (the cases the negative
# GoogleTest filter DISCOVER_FILTER leaves, when given).
# With ONE_PROCESS the executable is one CTest test instead, so that work its
# test suites share (SetUpTestSuite) is done once per test run; PROCESSES
# registers it as one CTest test per pair, each running the cases the
# GoogleTest filter selects.
# THREAD_SOURCES names the files whose tests also run under ThreadSanitizer
# (files of thread tests only): a QUORVANE_TSAN build compiles only those
# into the executable and labels their tests `threads`.
# OPTIMIZED compiles the program at the build type's level instead of
# QUORVANE_TEST_OPTIMIZATION: for tests whose own code does the heavy work
# (rendering scenes pixel by pixel).
# MEMORY marks a program of the code that reads outside input or handles
# memory by hand: its tests are labelled `memory` and quorvane_memory_checks
# builds it (scripts/test runs them under AddressSanitizer).
function(quorvane_add_tests name)
  cmake_parse_arguments(ARG "ONE_PROCESS;OPTIMIZED;MEMORY" "DISCOVER_FILTER" "DEPS;THREAD_SOURCES;PROCESSES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(list_file ${nested})
    get_filename_component(folder "${list_file}" DIRECTORY)
    foreach(source ${sources})
      string(FIND "${source}" "${folder}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM sources "${source}")
      endif()
    endforeach()
  endforeach()
  set(labels ${name})
  if(ARG_MEMORY)
    list(APPEND labels memory)
  endif()
  if(QUORVANE_TSAN AND ARG_THREAD_SOURCES)
    list(TRANSFORM ARG_THREAD_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE sources)
    list(APPEND labels threads)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} quorvane_options GTest::gtest_main GTest::gmock)
  quorvane_memory_program(${name}_tests)
  get_target_property(from_plain ${name}_tests QUORVANE_OBJECTS_FROM_PLAIN)
  if(ARG_MEMORY)
    add_dependencies(quorvane_memory_checks ${name}_tests)
  endif()
  target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  set(variant "")
  if(ARG_OPTIMIZED AND QUORVANE_TEST_OPTIMIZATION)
    set(variant _optimized)
  else()
    quorvane_test_optimization(${name}_tests)
  endif()
  if(QUORVANE_PRECOMPILE AND NOT from_plain)
    quorvane_tests_precompiled("${variant}")
    target_precompile_headers(${name}_tests REUSE_FROM quorvane_tests_precompiled${variant})
  endif()
  # Test files share most of what they instantiate (GoogleTest, Eigen): a
  # batch compiles in about the time of two of its files. Names at a test
  # file's namespace scope must therefore be unique within its program.
  if(QUORVANE_UNITY_TESTS)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # Data files the tests read, kept in the repository.
  target_compile_definitions(${name}_tests PRIVATE QUORVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  # A test that runs many cases in one process is among the longest: started
  # first by a parallel CTest run without timings of its own yet (a fresh
  # build), it does not leave one core busy at the end while the other idles.
  set(whole_suite_cost 1000)
  if(ARG_PROCESSES)
    while(ARG_PROCESSES)
      list(POP_FRONT ARG_PROCESSES test filter)
      add_test(NAME ${test} COMMAND ${name}_tests --gtest_filter=${filter})
      set_tests_properties(${test} PROPERTIES LABELS "${labels}" COST ${whole_suite_cost})
      quorvane_fail_empty_selection(${test})
    endwhile()
  elseif(ARG_ONE_PROCESS)
    add_test(NAME ${name}_tests COMMAND ${name}_tests)
    set_tests_properties(${name}_tests PROPERTIES LABELS "${labels}" COST ${whole_suite_cost})
  else()
    # One CTest test per test suite, listed when the program is linked
    # (cmake/QuorvaneSuiteTests.cmake).
    set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_suites.cmake")
    string(REPLACE ";" "," label_list "${labels}")
    add_custom_command(TARGET ${name}_tests POST_BUILD
      COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${name}_tests>" "-DCTEST_FILE=${suites}"
        "-DLABELS=${label_list}" "-DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" "-DFILTER=${ARG_DISCOVER_FILTER}"
        -P "${PROJECT_SOURCE_DIR}/cmake/QuorvaneSuiteTests.cmake"
      BYPRODUCTS "${suites}" VERBATIM)
    set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_include.cmake")
    file(WRITE "${include}" "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\n"
      "else()\n  add_test(${name}_tests_NOT_BUILT ${name}_tests_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
  endif()
endfunction()
