find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(kestrova2_app PUBLIC PkgConfig::SQLITE3)
# The shared state holds the depth book and statistics and the runtime's primitives.
target_link_libraries(kestrova2_app PUBLIC depthwatch kestrova_runtime)
# Commands reach the window host through its handle, and the page's assets are embedded.
target_link_libraries(kestrova2_app PUBLIC kestrova_webview kestrova2_ui_assets)
