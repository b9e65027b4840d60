# The quinn test relay (an independent QUIC stack) built offline with Debian's cargo and
# Debian's packaged crates. Included by every test directory that starts it; sets
# KESTROVA_RELAY_QUIC (the binary) and KESTROVA_OPENSSL (for the test PKI).
include_guard(GLOBAL)

# Debian's toolchain, never a rustup one that may be first on PATH: a fresh Debian 12
# clone gets exactly these from scripts/install-deps, and they build offline.
find_program(KESTROVA_CARGO cargo PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KESTROVA_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KESTROVA_OPENSSL_EXE openssl PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KESTROVA_CARGO OR NOT KESTROVA_RUSTC OR NOT KESTROVA_OPENSSL_EXE)
  message(FATAL_ERROR "The QUIC tests need Debian's cargo, rustc and openssl: run scripts/install-deps")
endif()

set(_relay_src ${CMAKE_CURRENT_LIST_DIR})
set(_relay_dir ${CMAKE_BINARY_DIR}/relay_quic)
set(_relay_bin ${_relay_dir}/target/release/relay_quic)
file(GLOB _relay_sources CONFIGURE_DEPENDS ${_relay_src}/src/*.rs)

# Crates come from Debian's registry directory only; nothing is fetched.
file(WRITE ${_relay_dir}/cargo-home/config.toml
"[source.crates-io]
replace-with = \"debian\"
[source.debian]
directory = \"/usr/share/cargo/registry\"
[net]
offline = true
")

# Built from a copy so that Cargo.lock lands in the build tree, not in the sources.
add_custom_command(OUTPUT ${_relay_bin}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${_relay_src}/src ${_relay_dir}/crate/src
  COMMAND ${CMAKE_COMMAND} -E copy ${_relay_src}/Cargo.toml ${_relay_dir}/crate/Cargo.toml
  COMMAND ${CMAKE_COMMAND} -E env CARGO_HOME=${_relay_dir}/cargo-home RUSTC=${KESTROVA_RUSTC}
          CARGO_TARGET_DIR=${_relay_dir}/target
          ${KESTROVA_CARGO} build --release --offline --quiet --manifest-path ${_relay_dir}/crate/Cargo.toml
  COMMAND ${CMAKE_COMMAND} -E touch ${_relay_bin}
  DEPENDS ${_relay_src}/Cargo.toml ${_relay_sources}
  COMMENT "Building the quinn test relay (cargo, offline)"
  VERBATIM)
add_custom_target(relay_quic ALL DEPENDS ${_relay_bin})

set(KESTROVA_RELAY_QUIC ${_relay_bin} CACHE INTERNAL "quinn test relay")
set(KESTROVA_OPENSSL ${KESTROVA_OPENSSL_EXE} CACHE INTERNAL "openssl for the test PKI")
