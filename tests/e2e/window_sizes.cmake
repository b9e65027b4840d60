# The windows at their small sizes: the main window at its smallest with a live ladder from
# the fake relay WebSocket server (the API key in a real Secret Service), the
# positions-and-orders window at its first size with the fake TWS gateway's orders.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(kestrova2_window_sizes_e2e_tests e2e window_sizes_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(kestrova2_window_sizes_e2e_tests PRIVATE kestrova_e2e_page_driver)
target_compile_definitions(kestrova2_window_sizes_e2e_tests PRIVATE
  KESTROVA_PYTHON="${KESTROVA_E2E_PYTHON}"
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py"
  KESTROVA_TWS_GATEWAY="${PROJECT_SOURCE_DIR}/tests/fakes/tws_gateway/tws_gateway.py")
