# Settings file, configuration folder and depth API key.
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
set(KESTROVA2_RELAY_HOST "relay.brisklane.net" CACHE STRING
    "Host of the relay server in the default depth addresses")
target_link_libraries(kestrova2_app PUBLIC tomlplusplus::tomlplusplus spdlog::spdlog)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/settings/settings_file.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "KESTROVA2_RELAY_HOST=\"${KESTROVA2_RELAY_HOST}\"")
