# A settings file start-up did not use, as the main window and its settings dialog say it
# before and after a save (the dialog's credential reads against a real Secret Service).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-xvfb ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(kestrova2_settings_file_page_e2e_tests e2e settings_file_page_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(kestrova2_settings_file_page_e2e_tests PRIVATE kestrova_e2e_page_driver)
