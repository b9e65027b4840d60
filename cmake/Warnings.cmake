# Warnings for the code we write ourselves; third-party headers come in as SYSTEM.
set(KESTROVA_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough
  # Designated initialisers leave the other members at their defaults on purpose.
  -Wno-missing-field-initializers
  # g++ 12 reports Asio's coroutine-frame operator delete as mismatched (a false positive).
  -Wno-mismatched-new-delete)

# Warnings are errors only where KESTROVA_WERROR asks for it (the Makefile's builds: CI and
# development), so a build of a release never fails on a warning a compiler adds.
# -Wrestrict stays a warning: at -O3 (Release) g++ 12 takes libstdc++'s own code for
# `"[" + text` (operator+ inserting into a string) for an overlapping memcpy in char_traits,
# a false positive (GCC bug 105329) that our code could only avoid by giving up operator+ on
# strings. tests/build_types checks both at every build type. -Wmaybe-uninitialized stays a
# warning too: at -Os (MinSizeRel) g++ 12 takes a std::optional read only after its check
# (platform/tws/session.cpp) for an uninitialised one, the flow analysis' known false
# positive with optional's payload.
set(KESTROVA_WERROR_FLAGS -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTROVA_WERROR_FLAGS -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()

function(kestrova_warnings target)
  target_compile_options(${target} PRIVATE ${KESTROVA_WARNING_FLAGS})
  if(KESTROVA_WERROR)
    target_compile_options(${target} PRIVATE ${KESTROVA_WERROR_FLAGS})
  endif()
endfunction()

# Debug information in RelWithDebInfo builds: line tables. Backtraces, profiles and failure
# lines keep their files and lines and the code generated is the same, while the full
# information (types and variables of every template a file instantiates: Asio, Beast,
# coroutines, JSON, GoogleTest) took about a third of the compile time. For a session in a
# debugger, configure with -DKESTROVA_DEBUG_FLAGS=-g.
set(KESTROVA_DEBUG_FLAGS "-g1" CACHE STRING
    "Debug information in RelWithDebInfo builds (empty: the build type's -g)")
if(KESTROVA_DEBUG_FLAGS)
  # After the build type's own -g on the command line, so it is the one that counts.
  add_compile_options("$<$<CONFIG:RelWithDebInfo>:${KESTROVA_DEBUG_FLAGS}>")
endif()

# Code that only tests (test programs and their helpers) is not optimised: it drives the
# libraries, which keep the build type's level, as do the benchmarks, being measurements.
# Test code that computes for seconds itself (scripted relays, random books) asks for
# KESTROVA_TEST_COMPUTE_FLAGS with kestrova_test_computes.
set(KESTROVA_TEST_OPT_FLAGS "-O0" CACHE STRING
    "Optimisation of test code in RelWithDebInfo builds (empty: as the libraries)")
set(KESTROVA_TEST_COMPUTE_FLAGS "-O1" CACHE STRING
    "Optimisation of test code that computes for seconds, in RelWithDebInfo builds")
function(kestrova_test_code target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_OPT_FLAGS})
  endif()
endfunction()
function(kestrova_test_computes target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_COMPUTE_FLAGS})
  endif()
endfunction()

# A GoogleTest executable registered with ctest under the given label:
#   kestrova_gtest(name label [COST seconds] sources...)
# COST is what ctest schedules by before it has timed a test (a fresh clone, CI): the tests
# of the highest cost start first, so that none of the long ones is left to run alone at
# the end. Without it, the label's usual length of a test: end-to-end tests run for seconds
# (peers, windows, time-outs), integration tests for a fraction of one, unit tests for less.
function(kestrova_gtest name label)
  cmake_parse_arguments(PARSE_ARGV 2 KESTROVA_GTEST "" "COST" "")
  set(cost ${KESTROVA_GTEST_COST})
  if(NOT cost)
    if(label STREQUAL "e2e")
      set(cost 8)
    elseif(label STREQUAL "integration")
      set(cost 1)
    else()
      set(cost 0.1)
    endif()
  endif()
  add_executable(${name} ${KESTROVA_GTEST_UNPARSED_ARGUMENTS})
  kestrova_warnings(${name})
  kestrova_test_code(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} COST ${cost} DISCOVERY_TIMEOUT 60)
endfunction()

# A Google Benchmark program (sources under bench/); `make bench` builds and runs every
# one. A plain build (and so the test run) leaves them out: they cost a two-core machine
# minutes of compiling and no test runs them.
function(kestrova_benchmark name)
  if(NOT KESTROVA_BUILD_BENCH)
    return()
  endif()
  if(NOT TARGET bench_extra)
    add_custom_target(bench_extra)
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  add_dependencies(bench_extra ${name})
  kestrova_warnings(${name})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
