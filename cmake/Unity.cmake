# Unity builds: the sources of each target are compiled a few at a time, each group as one
# translation unit that includes them in turn. Most of a file's compile time here is not its
# own code but what every file repeats: parsing Asio, JSON, GoogleTest and the standard
# library, and instantiating and generating the same templates (coroutine frames, JSON,
# fmt) once per file. Measured on this tree, a target's group compiles in about half the
# processor time its files take one by one, which is most of what a two-core CI waits for.
# (Precompiled headers save only the parsing, a few per cent here: they were measured too.)
#
# Every target made after this file is included is built this way, whatever function makes
# it, so a new test program or library gets it without asking.
#
# What a file in a group must not do is what it could not do in one file with the others:
# two helpers of the same name in anonymous namespaces or as statics collide, and a macro
# one file defines is seen by the next. The build says so (redefinition errors, unused
# functions). Give the helper a name of its own, or share the one copy; a file that cannot
# be grouped is left out with
#   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# (CMake also leaves out, by itself, a file with compile definitions or options of its own.)
#
# -DKESTROVA_UNITY_BUILD=OFF compiles every file on its own (a quicker rebuild after editing
# one file of a large target; the ccache of a developer's build then hits per file).
option(KESTROVA_UNITY_BUILD "Compile each target's sources in groups (unity build)" ON)
# Eight files a group: the big libraries still split into a few groups for two cores, and the
# largest group's compiler takes 1.3 GB (a file alone took up to 1.0 GB).
set(KESTROVA_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity group")

set(CMAKE_UNITY_BUILD ${KESTROVA_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KESTROVA_UNITY_BATCH_SIZE})

# g++ warns of a type with linkage holding one from an anonymous namespace unless both are
# in the main file (a header's type would break the one-definition rule). In a group no file
# is the main file, so every coroutine of a source file that keeps an anonymous-namespace
# type in its frame is reported. The separate build (KESTROVA_UNITY_BUILD=OFF) keeps the check.
if(KESTROVA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTROVA_WARNING_FLAGS -Wno-subobject-linkage)
endif()
