# Fuzz entry points (libFuzzer-style `LLVMFuzzerTestOneInput`).
#
# clang 14 cannot build libstdc++ 12's <expected>, so there is no libFuzzer build here.
# Each entry point is instead:
#   - compiled with g++ under AddressSanitizer + UndefinedBehaviorSanitizer together
#     with the decoder sources it exercises, linked with a small replay main, and run
#     by ctest over its seed corpus (label `fuzz`);
#   - fuzzed with coverage by classic `afl-g++` (`scripts/fuzz NAME SECONDS`), which
#     feeds one input on standard input to the same main.
#
# kestrova_fuzz(NAME name ENTRY file SOURCES file... [LIBS lib...] [CORPUS dir]
#               [INCLUDES dir...] [DEFINITIONS def...])
# SOURCES are compiled into the target with the sanitizers on; pass the decoder's own
# sources here rather than linking the library that holds them, so the sanitizers see
# the code under test. LIBS are third-party libraries (header-only or plain).
option(KESTROVA_BUILD_FUZZ "Build the fuzz entry points and replay their corpora" ON)

set(KESTROVA_FUZZ_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
set(KESTROVA_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

function(kestrova_fuzz)
  cmake_parse_arguments(F "" "NAME;ENTRY;CORPUS" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  # The entry points carry AddressSanitizer, which cannot join a ThreadSanitizer build.
  if(NOT KESTROVA_BUILD_FUZZ OR NOT KESTROVA_BUILD_TESTS OR KESTROVA_SANITIZE STREQUAL "thread")
    return()
  endif()
  set(target fuzz_${F_NAME})
  add_executable(${target} ${F_ENTRY} ${F_SOURCES} ${KESTROVA_FUZZ_MAIN})
  kestrova_warnings(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${F_INCLUDES})
  target_compile_definitions(${target} PRIVATE KESTROVA_FUZZING=1 ${F_DEFINITIONS})
  if(NOT KESTROVA_AFL)
    target_compile_options(${target} PRIVATE ${KESTROVA_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE ${KESTROVA_FUZZ_FLAGS})
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(F_CORPUS)
    add_test(NAME ${target} COMMAND ${target} ${F_CORPUS})
    set_tests_properties(${target} PROPERTIES LABELS fuzz
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()
