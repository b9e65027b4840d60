# The dispatcher and the settings commands. The settings cases run only under a real
# Secret Service (each run on its own bus, keyring and HOME), so plain discovery leaves
# them out.
add_executable(app_dispatcher_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatcher_test.cpp)
kestrova_warnings(app_dispatcher_tests)
kestrova_test_code(app_dispatcher_tests)
target_link_libraries(app_dispatcher_tests PRIVATE kestrova2_app GTest::gtest GTest::gtest_main GTest::gmock)
gtest_discover_tests(app_dispatcher_tests TEST_FILTER "-SettingsCommandsTest.*"
                     PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
add_test(NAME app_settings_commands_keyring_tests
         COMMAND env KESTROVA_TEST_KEYRING=1 ${PROJECT_SOURCE_DIR}/scripts/with-keyring
                 $<TARGET_FILE:app_dispatcher_tests> --gtest_filter=SettingsCommandsTest.*)
set_tests_properties(app_settings_commands_keyring_tests PROPERTIES LABELS integration TIMEOUT 90)

# The page's command and event names against the core's, read from the source tree.
kestrova_gtest(app_page_names_tests unit ${CMAKE_CURRENT_SOURCE_DIR}/tests/page_names_test.cpp)
target_link_libraries(app_page_names_tests PRIVATE kestrova2_app)
target_compile_definitions(app_page_names_tests PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
