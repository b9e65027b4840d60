# The dispatcher and the settings commands. The settings cases also run under a real
# Secret Service, each run on its own bus, keyring and HOME.
kestrova_gtest(app_dispatcher_tests integration ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatcher_test.cpp)
target_link_libraries(app_dispatcher_tests PRIVATE kestrova2_app)
add_test(NAME app_settings_commands_keyring_tests
         COMMAND env KESTROVA_TEST_KEYRING=1 ${PROJECT_SOURCE_DIR}/scripts/with-keyring
                 $<TARGET_FILE:app_dispatcher_tests> --gtest_filter=SettingsCommandsTest.*)
set_tests_properties(app_settings_commands_keyring_tests PROPERTIES LABELS integration TIMEOUT 90)
