# Tests of the DXtrade session's ground floor: the cookie jar and header sets, then the
# fake DXtrade server of tests/fakes/dxtrade spoken to through our HTTP and WebSocket clients.
if(TARGET kestrova_dxtrade)
  kestrova_gtest(dxtrade_auth_tests unit dxtrade/auth_test.cpp)
  target_link_libraries(dxtrade_auth_tests PRIVATE kestrova_dxtrade)

  if(TARGET kestrova_websocket)
    find_program(KESTROVA_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
    kestrova_gtest(dxtrade_fake_server_tests integration dxtrade/fake_server_test.cpp)
    target_link_libraries(dxtrade_fake_server_tests PRIVATE kestrova_dxtrade kestrova_websocket
      nlohmann_json::nlohmann_json)
    target_compile_definitions(dxtrade_fake_server_tests PRIVATE
      KESTROVA_PYTHON="${KESTROVA_SYSTEM_PYTHON}"
      KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
      KESTROVA_DXTRADE_SAMPLE_FRAMES="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/sample_frames.txt"
      KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
  endif()
endif()
