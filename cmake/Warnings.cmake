# Warnings for the code we write ourselves; third-party headers come in as SYSTEM.
function(kestrova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough
    # Designated initialisers leave the other members at their defaults on purpose.
    -Wno-missing-field-initializers
    # g++ 12 reports Asio's coroutine-frame operator delete as mismatched (a false positive).
    -Wno-mismatched-new-delete)
  if(KESTROVA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Code that only tests or measures (test programs, their helpers, benchmarks) carries
# line tables alone: failure lines and backtraces stay exact, and the code generated is
# the same, while the full debug information of the templates such code instantiates
# (GoogleTest, JSON, coroutines) took about a third of their compile time. Test code is
# also optimised less (benchmarks keep the build type's level, being measurements).
# The libraries and the program keep the build type's flags.
set(KESTROVA_TEST_DEBUG_FLAGS "-g1" CACHE STRING
    "Debug information for test and benchmark code in RelWithDebInfo builds (empty: as the libraries)")
set(KESTROVA_TEST_OPT_FLAGS "-O1" CACHE STRING
    "Optimisation of test code in RelWithDebInfo builds (empty: as the libraries)")
function(kestrova_test_code target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_OPT_FLAGS} ${KESTROVA_TEST_DEBUG_FLAGS})
  endif()
endfunction()
function(kestrova_bench_code target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_DEBUG_FLAGS})
  endif()
endfunction()

# A GoogleTest executable registered with ctest under the given label.
function(kestrova_gtest name label)
  add_executable(${name} ${ARGN})
  kestrova_warnings(${name})
  kestrova_test_code(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

# A Google Benchmark program (sources under bench/); `make bench` runs every one.
function(kestrova_benchmark name)
  if(NOT KESTROVA_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${ARGN})
  kestrova_warnings(${name})
  kestrova_bench_code(${name})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
