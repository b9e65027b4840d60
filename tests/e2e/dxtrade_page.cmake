# The trading page against the fake DXtrade server of tests/fakes/dxtrade: settings in the
# settings file, credentials in a real Secret Service.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(kestrova2_dxtrade_page_e2e_tests e2e dxtrade_page_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(kestrova2_dxtrade_page_e2e_tests PRIVATE kestrova_e2e_page_driver)
target_compile_definitions(kestrova2_dxtrade_page_e2e_tests PRIVATE
  KESTROVA_PYTHON="${KESTROVA_E2E_PYTHON}"
  KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
  KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
