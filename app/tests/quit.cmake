kestrova_gtest(app_quit_tests unit ${CMAKE_CURRENT_SOURCE_DIR}/tests/quit_test.cpp)
target_link_libraries(app_quit_tests PRIVATE kestrova2_app)
