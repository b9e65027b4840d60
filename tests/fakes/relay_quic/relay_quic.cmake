# The quinn test relay (an independent QUIC stack) built offline with Debian's cargo and
# Debian's packaged crates. Included by every test directory that starts it; sets
# KESTROVA_RELAY_QUIC (the binary) and KESTROVA_OPENSSL (for the test PKI).
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/cmake/Cargo.cmake)

find_program(KESTROVA_OPENSSL_EXE openssl PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KESTROVA_OPENSSL_EXE)
  message(FATAL_ERROR "The QUIC tests need Debian's openssl: run scripts/install-deps")
endif()

kestrova_cargo_binary(relay_quic ${CMAKE_CURRENT_LIST_DIR} KESTROVA_RELAY_QUIC ALL)
set(KESTROVA_OPENSSL ${KESTROVA_OPENSSL_EXE} CACHE INTERNAL "openssl for the test PKI")
