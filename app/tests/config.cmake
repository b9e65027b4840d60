# Settings file, configuration folder and depth API key.
add_executable(app_config_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/config_probe.cpp)
kestrova_warnings(app_config_probe)
kestrova_test_code(app_config_probe)
target_link_libraries(app_config_probe PRIVATE kestrova2_app)

# Files and environment; the credential store is unreachable on purpose.
kestrova_gtest(app_config_tests integration ${CMAKE_CURRENT_SOURCE_DIR}/tests/config_test.cpp)
target_link_libraries(app_config_tests PRIVATE kestrova2_app)
target_compile_definitions(app_config_tests PRIVATE
  KESTROVA2_CONFIG_PROBE="$<TARGET_FILE:app_config_probe>")
add_dependencies(app_config_tests app_config_probe)

# Against a real Secret Service, each run on its own bus and keyring. The locked-collection
# case runs apart, since it leaves the collection locked.
add_executable(app_config_keyring_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/config_keyring_test.cpp)
kestrova_warnings(app_config_keyring_tests)
kestrova_test_code(app_config_keyring_tests)
target_link_libraries(app_config_keyring_tests PRIVATE kestrova2_app GTest::gtest GTest::gtest_main GTest::gmock)
add_test(NAME app_config_keyring_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring $<TARGET_FILE:app_config_keyring_tests>
                 --gtest_filter=-*Locked*)
add_test(NAME app_config_keyring_locked_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring $<TARGET_FILE:app_config_keyring_tests>
                 --gtest_filter=*Locked*)
set_tests_properties(app_config_keyring_tests app_config_keyring_locked_tests
                     PROPERTIES LABELS integration TIMEOUT 60)
