# Rust peers (quinn: an independent QUIC stack) built offline with Debian's cargo and
# Debian's packaged crates.
#
#   kestrova_cargo_binary(<target> <crate dir> <result variable> [ALL])
#
# builds the crate's release binary of the same name as <target> into the build tree and
# sets <result variable> (in the cache) to its path. Without ALL the target is built only
# when something depends on it or it is named.
include_guard(GLOBAL)

# Debian's toolchain, never a rustup one that may be first on PATH: a fresh Debian 12
# clone gets exactly these from scripts/install-deps, and they build offline.
find_program(KESTROVA_CARGO cargo PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KESTROVA_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KESTROVA_CARGO OR NOT KESTROVA_RUSTC)
  message(FATAL_ERROR "The QUIC peers need Debian's cargo and rustc: run scripts/install-deps")
endif()

function(kestrova_cargo_binary target crate_dir result)
  set(dir ${CMAKE_BINARY_DIR}/${target})
  set(bin ${dir}/target/release/${target})
  file(GLOB sources CONFIGURE_DEPENDS ${crate_dir}/src/*.rs)

  # Crates come from Debian's registry directory only; nothing is fetched.
  file(WRITE ${dir}/cargo-home/config.toml
"[source.crates-io]
replace-with = \"debian\"
[source.debian]
directory = \"/usr/share/cargo/registry\"
[net]
offline = true
")

  # Built from a copy so that Cargo.lock lands in the build tree, not in the sources.
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${crate_dir}/src ${dir}/crate/src
    COMMAND ${CMAKE_COMMAND} -E copy ${crate_dir}/Cargo.toml ${dir}/crate/Cargo.toml
    COMMAND ${CMAKE_COMMAND} -E env CARGO_HOME=${dir}/cargo-home RUSTC=${KESTROVA_RUSTC}
            CARGO_TARGET_DIR=${dir}/target
            ${KESTROVA_CARGO} build --release --offline --quiet --manifest-path ${dir}/crate/Cargo.toml
    COMMAND ${CMAKE_COMMAND} -E touch ${bin}
    DEPENDS ${crate_dir}/Cargo.toml ${sources}
    COMMENT "Building ${target} (cargo, offline)"
    VERBATIM)
  if("ALL" IN_LIST ARGN)
    add_custom_target(${target} ALL DEPENDS ${bin})
  else()
    add_custom_target(${target} DEPENDS ${bin})
  endif()
  set(${result} ${bin} CACHE INTERNAL "${target} binary")
endfunction()
