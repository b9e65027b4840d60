# Trading commands and the broker event stream against a scripted broker, and over the
# real Interactive Brokers adapter with the fake TWS gateway of tests/fakes/tws_gateway.
find_program(KESTROVA_TRADING_FAKE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KESTROVA_TRADING_FAKE_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(KESTROVA_TRADING_FAKE_PYTHON ${Python3_EXECUTABLE})
endif()
kestrova_gtest(app_trading_tests integration
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/trading_session_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/trading_orders_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/trading_ibkr_test.cpp)
target_link_libraries(app_trading_tests PRIVATE kestrova2_app)
target_compile_definitions(app_trading_tests PRIVATE
  KESTROVA_PYTHON="${KESTROVA_TRADING_FAKE_PYTHON}"
  KESTROVA_TWS_GATEWAY="${PROJECT_SOURCE_DIR}/tests/fakes/tws_gateway/tws_gateway.py")
