kestrova_gtest(app_state_tests unit ${CMAKE_CURRENT_SOURCE_DIR}/tests/state_test.cpp)
target_link_libraries(app_state_tests PRIVATE kestrova2_app)
