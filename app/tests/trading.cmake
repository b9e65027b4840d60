# Trading commands and the broker event stream against a scripted broker.
kestrova_gtest(app_trading_tests integration
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/trading_session_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/trading_orders_test.cpp)
target_link_libraries(app_trading_tests PRIVATE kestrova2_app)
