# Depth session: its payloads, background tasks and symbol reading (app/src/depth/).
file(GLOB KESTROVA2_DEPTH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/depth/*.cpp)
target_sources(kestrova2_app PRIVATE ${KESTROVA2_DEPTH_SOURCES})
# The session and the commands each keep their own logger and member reader of the same
# names: compiled apart (cmake/Unity.cmake).
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/depth/session.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTROVA2_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(kestrova2_app PRIVATE PkgConfig::KESTROVA2_GLIB)
# The relay address is shown in log lines with its key left out.
target_link_libraries(kestrova2_app PRIVATE kestrova_websocket)
