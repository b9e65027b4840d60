# Tests of the core configuration, the TOML emitter, the debug log and the credential store.
kestrova_gtest(config_tests unit config_test.cpp debug_test.cpp)
target_link_libraries(config_tests PRIVATE kestrova_core)

# Runs against a real Secret Service: every test (and the test listing) goes through
# scripts/with-keyring, which gives it its own session bus and unlocked gnome-keyring.
# (The emulator variable seeds the target's CROSSCOMPILING_EMULATOR, which test discovery
# reads when the target is created.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
kestrova_gtest(secret_store_tests integration secret_store_test.cpp)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_link_libraries(secret_store_tests PRIVATE kestrova_core PkgConfig::LIBSECRET)
target_compile_definitions(secret_store_tests PRIVATE
  KESTROVA_WITH_KEYRING="${PROJECT_SOURCE_DIR}/scripts/with-keyring")
