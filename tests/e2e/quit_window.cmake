# The windows' close at the real binary with a stopped DXtrade server and a live relay feed:
# keys sent and the window's unmapping heard on the test's own X connection (Xlib, XTest).
pkg_check_modules(KESTROVA_E2E_X11 REQUIRED IMPORTED_TARGET x11 xtst)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(kestrova2_quit_window_e2e_tests e2e quit_window_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(kestrova2_quit_window_e2e_tests PRIVATE kestrova_e2e_support kestrova2_app
  PkgConfig::KESTROVA_E2E_X11)
target_compile_definitions(kestrova2_quit_window_e2e_tests PRIVATE
  KESTROVA2_BINARY="$<TARGET_FILE:kestrova2>"
  KESTROVA_PYTHON="${KESTROVA_E2E_PYTHON}"
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py"
  KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
  KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
add_dependencies(kestrova2_quit_window_e2e_tests kestrova2)
