# Tests of the Interactive Brokers adapter: pure conversions, then the adapter against
# the fake TWS gateway of tests/fakes/tws_gateway over TCP on 127.0.0.1.
if(TARGET kestrova_ibkr)
  kestrova_gtest(ibkr_unit_tests unit ibkr/conversions_test.cpp)
  target_link_libraries(ibkr_unit_tests PRIVATE kestrova_ibkr)

  find_program(KESTROVA_IBKR_FAKE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KESTROVA_IBKR_FAKE_PYTHON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(KESTROVA_IBKR_FAKE_PYTHON ${Python3_EXECUTABLE})
  endif()
  kestrova_gtest(ibkr_integration_tests integration
    ibkr/connect_test.cpp
    ibkr/handle_test.cpp
    ibkr/stream_test.cpp
  )
  target_link_libraries(ibkr_integration_tests PRIVATE kestrova_ibkr nlohmann_json::nlohmann_json)
  target_compile_definitions(ibkr_integration_tests PRIVATE
    KESTROVA_PYTHON="${KESTROVA_IBKR_FAKE_PYTHON}"
    KESTROVA_TWS_GATEWAY="${PROJECT_SOURCE_DIR}/tests/fakes/tws_gateway/tws_gateway.py")
endif()
