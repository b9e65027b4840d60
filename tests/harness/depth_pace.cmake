# The pace of a depth session's new relay connections (a relay that refuses them, one that
# drops each), and a fetch after a burst of loss, over the quinn QUIC relay and the
# python3-websockets one.
kestrova_gtest(harness_depth_pace_e2e_tests e2e depth_pace_e2e_test.cpp)
target_link_libraries(harness_depth_pace_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_depth_pace_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_RELAY_QUIC="${KESTROVA_RELAY_QUIC}" KESTROVA_OPENSSL="${KESTROVA_OPENSSL}"
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py")
add_dependencies(harness_depth_pace_e2e_tests kestrova2_cmd_harness relay_quic)
