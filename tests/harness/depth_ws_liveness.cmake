# Depth sessions over the relay's WebSocket whose relay hangs, stays quiet, sends slowly or
# breaks a message limit, with the feed's real limits, against the python3-websockets relay.
kestrova_gtest(harness_depth_ws_liveness_e2e_tests e2e depth_ws_liveness_e2e_test.cpp)
target_link_libraries(harness_depth_ws_liveness_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_depth_ws_liveness_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py")
add_dependencies(harness_depth_ws_liveness_e2e_tests kestrova2_cmd_harness)
