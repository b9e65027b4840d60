# The harness's end with its standard output (and standard error) a full pipe nobody reads,
# a relay WebSocket feed writing into it.
kestrova_gtest(harness_quit_output_e2e_tests e2e quit_output_e2e_test.cpp)
target_link_libraries(harness_quit_output_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_quit_output_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py")
add_dependencies(harness_quit_output_e2e_tests kestrova2_cmd_harness)
