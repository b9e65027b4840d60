# The depth side of the main window against the fake relay WebSocket server: the symbol
# typed into the toolbar, the API key in a real Secret Service.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(kestrova2_depth_page_e2e_tests e2e depth_page_test.cpp)
target_link_libraries(kestrova2_depth_page_e2e_tests PRIVATE kestrova_e2e_page_driver)
target_compile_definitions(kestrova2_depth_page_e2e_tests PRIVATE
  KESTROVA_PYTHON="${KESTROVA_E2E_PYTHON}"
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py")
unset(CMAKE_CROSSCOMPILING_EMULATOR)
