# Sanitized builds of the whole tree, for running the test suites under them:
#   -DKESTROVA_SANITIZE=address  AddressSanitizer (with LeakSanitizer) + UndefinedBehaviorSanitizer
#   -DKESTROVA_SANITIZE=thread   ThreadSanitizer
# `make test-asan` and `make test-tsan` configure, build and run ctest this way, each in a
# build folder of its own. Both need their runtime options, which the Makefile sets
# (cmake/sanitizers/*.supp holds the documented suppressions).
set(KESTROVA_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address, thread or empty")
set_property(CACHE KESTROVA_SANITIZE PROPERTY STRINGS "" address thread)

if(KESTROVA_SANITIZE STREQUAL "address")
  set(KESTROVA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(KESTROVA_SANITIZE STREQUAL "thread")
  set(KESTROVA_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns wherever an atomic_thread_fence is inlined, which TSan cannot model: Asio
  # completes every handler inside one (a "fenced block"). The hand-off itself goes through
  # the io_context's mutex-guarded queues, which TSan does see.
  set(KESTROVA_SANITIZE_WARNINGS -Wno-tsan)
elseif(NOT KESTROVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTROVA_SANITIZE must be address, thread or empty, not '${KESTROVA_SANITIZE}'")
endif()

if(KESTROVA_SANITIZE_FLAGS)
  add_compile_options(${KESTROVA_SANITIZE_FLAGS})
  add_link_options(${KESTROVA_SANITIZE_FLAGS})
  # GCC's manual warns that sanitizers raise the rate of false -Wmaybe-uninitialized
  # reports (here: inside libstdc++'s <regex>); the normal build keeps checking it.
  add_compile_options(-Wno-maybe-uninitialized ${KESTROVA_SANITIZE_WARNINGS})
endif()
