# The depth settings commands against real files and a real Secret Service (each run on
# its own bus, keyring and HOME through scripts/with-keyring).
add_executable(app_l2_settings_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/l2_settings_test.cpp)
kestrova_warnings(app_l2_settings_tests)
kestrova_test_code(app_l2_settings_tests)
target_link_libraries(app_l2_settings_tests PRIVATE kestrova2_app GTest::gtest GTest::gtest_main)
add_test(NAME app_l2_settings_keyring_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring $<TARGET_FILE:app_l2_settings_tests>)
set_tests_properties(app_l2_settings_keyring_tests PROPERTIES LABELS integration TIMEOUT 90)
