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
# the code under test. LIBS are third-party libraries (header-only or plain) and
# sanitized libraries made by kestrova_fuzz_library.
#
# kestrova_fuzz_library(name SOURCES file... [LIBS lib...] [INCLUDES dir...])
# Decoder sources that several entry points exercise, compiled once with the sanitizers
# on into a static library of their own (a plain library would hide them from the
# sanitizers); an entry point links only the objects it reaches.
option(KESTROVA_BUILD_FUZZ "Build the fuzz entry points and replay their corpora" ON)

set(KESTROVA_FUZZ_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
# The replays are unoptimised (last on the command line, so -O0 wins over the build type's
# level): the sanitizers then see every access as written, and these copies of the decoders
# compile in half the time, which a two-core CI build feels.
set(KESTROVA_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
set(KESTROVA_FUZZ_REPLAY_OPT -O0)

# The entry points carry AddressSanitizer, which cannot join a ThreadSanitizer build.
if(KESTROVA_BUILD_FUZZ AND KESTROVA_BUILD_TESTS AND NOT KESTROVA_SANITIZE STREQUAL "thread")
  set(KESTROVA_FUZZ_ON TRUE)
else()
  set(KESTROVA_FUZZ_ON FALSE)
endif()

# Compile flags shared by the entry points and their sanitized libraries.
function(kestrova_fuzz_flags target)
  kestrova_warnings(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${ARGN})
  target_compile_definitions(${target} PRIVATE KESTROVA_FUZZING=1)
  if(NOT KESTROVA_AFL)
    target_compile_options(${target} PRIVATE ${KESTROVA_FUZZ_FLAGS} ${KESTROVA_FUZZ_REPLAY_OPT})
    target_link_options(${target} PUBLIC ${KESTROVA_FUZZ_FLAGS})
  endif()
endfunction()

function(kestrova_fuzz_library name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT KESTROVA_FUZZ_ON)
    return()
  endif()
  add_library(${name} STATIC ${F_SOURCES})
  kestrova_fuzz_flags(${name} ${F_INCLUDES})
  target_link_libraries(${name} PUBLIC ${F_LIBS})
endfunction()

# The replay main, compiled once for every entry point.
if(KESTROVA_FUZZ_ON)
  add_library(kestrova_fuzz_main OBJECT ${KESTROVA_FUZZ_MAIN})
  kestrova_fuzz_flags(kestrova_fuzz_main)
endif()

function(kestrova_fuzz)
  cmake_parse_arguments(F "" "NAME;ENTRY;CORPUS" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  if(NOT KESTROVA_FUZZ_ON)
    return()
  endif()
  set(target fuzz_${F_NAME})
  add_executable(${target} ${F_ENTRY} ${F_SOURCES})
  kestrova_fuzz_flags(${target} ${F_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${F_DEFINITIONS})
  target_link_libraries(${target} PRIVATE kestrova_fuzz_main ${F_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(F_CORPUS)
    add_test(NAME ${target} COMMAND ${target} ${F_CORPUS})
    set_tests_properties(${target} PROPERTIES LABELS fuzz
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()
