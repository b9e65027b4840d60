# DXtrade sessions through the command harness against the fake DXtrade server of
# tests/fakes/dxtrade on 127.0.0.1; the credentials sit in a real Secret Service
# (scripts/with-keyring as the test launcher).
function(kestrova_dxtrade_harness_test name source)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
  kestrova_gtest(${name} e2e ${source})
  target_link_libraries(${name} PRIVATE kestrova2_app)
  target_compile_definitions(${name} PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
    KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
    KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
  add_dependencies(${name} kestrova2_cmd_harness)
endfunction()

kestrova_dxtrade_harness_test(harness_dxtrade_e2e_tests dxtrade_e2e_test.cpp)
# What the session tells the trader when the server is less friendly.
kestrova_dxtrade_harness_test(harness_dxtrade_truth_e2e_tests dxtrade_truth_e2e_test.cpp)
# Depth from the broker's own feed: a broker that gives none (the fake TWS gateway) and
# DXtrade, which does.
kestrova_dxtrade_harness_test(harness_broker_depth_e2e_tests broker_depth_e2e_test.cpp)
