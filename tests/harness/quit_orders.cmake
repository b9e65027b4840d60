# Every order sent is in the order log at the end, whichever way the end is told: through the
# command harness against the fake TWS gateway and the fake DXtrade server; the DXtrade
# credentials sit in a real Secret Service (scripts/with-keyring as the test launcher).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(harness_quit_orders_e2e_tests e2e quit_orders_e2e_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(harness_quit_orders_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_quit_orders_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
  KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
add_dependencies(harness_quit_orders_e2e_tests kestrova2_cmd_harness)
