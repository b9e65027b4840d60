# Depth session: its payloads, background tasks and symbol reading (app/src/depth/).
file(GLOB KESTROVA2_DEPTH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/depth/*.cpp)
target_sources(kestrova2_app PRIVATE ${KESTROVA2_DEPTH_SOURCES})
find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTROVA2_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(kestrova2_app PRIVATE PkgConfig::KESTROVA2_GLIB)
# The relay address is shown in log lines with its key left out.
target_link_libraries(kestrova2_app PRIVATE kestrova_websocket)
