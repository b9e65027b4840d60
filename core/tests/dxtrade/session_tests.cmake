# Tests of the DXtrade session: request bodies and reply readers without a server, then
# connect, the web API operations and the push thread against the fake DXtrade server of
# tests/fakes/dxtrade (127.0.0.1 only).
if(TARGET kestrova_dxtrade AND TARGET kestrova_websocket)
  kestrova_gtest(dxtrade_convert_tests unit dxtrade/convert_test.cpp)
  target_link_libraries(dxtrade_convert_tests PRIVATE kestrova_dxtrade)

  find_program(KESTROVA_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  kestrova_gtest(dxtrade_session_tests integration
    dxtrade/session_test.cpp
    dxtrade/handle_test.cpp
    dxtrade/stream_test.cpp
  )
  target_link_libraries(dxtrade_session_tests PRIVATE kestrova_dxtrade nlohmann_json::nlohmann_json)
  target_compile_definitions(dxtrade_session_tests PRIVATE
    KESTROVA_PYTHON="${KESTROVA_SYSTEM_PYTHON}"
    KESTROVA_DXTRADE_SERVER="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/dxtrade_server.py"
    KESTROVA_DXTRADE_SAMPLE_FRAMES="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/sample_frames.txt"
    KESTROVA_TEST_CERTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fakes/dxtrade/make_test_certs.sh")
endif()
