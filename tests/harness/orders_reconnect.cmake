# Orders across lost connections and reconnects, through the command harness against the
# fake TWS gateway and the fake DXtrade server (whose credentials sit in a real Secret
# Service: scripts/with-keyring as the test launcher).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(harness_orders_reconnect_e2e_tests e2e orders_reconnect_e2e_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(harness_orders_reconnect_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_orders_reconnect_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
  KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
add_dependencies(harness_orders_reconnect_e2e_tests kestrova2_cmd_harness)
