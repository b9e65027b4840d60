# The linker. The tests are some eighty programs, each linking the same static libraries
# with their line tables (the trading test program is 77 MB): GNU ld took 2.1 s of processor
# time for one of them, mold (Debian's package, installed by scripts/install-deps) 0.55 s.
# Where mold is missing, or with -DKESTROVA_LINKER= (empty), the toolchain's own linker links.
set(KESTROVA_LINKER "mold" CACHE STRING "Linker for the compiler's -fuse-ld= (empty: its default)")

if(KESTROVA_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${KESTROVA_LINKER}" KESTROVA_LINKER_WORKS_${KESTROVA_LINKER})
  if(KESTROVA_LINKER_WORKS_${KESTROVA_LINKER})
    add_link_options("-fuse-ld=${KESTROVA_LINKER}")
  else()
    message(STATUS "Linker ${KESTROVA_LINKER} not usable here: the default linker links")
  endif()
endif()
