# Depth sessions against the fake relays' own markets (live mode), over QUIC and WebSocket:
# relays that restart after each subscription, hold their greeting, lose the row after it or
# a burst while the levels move; the way back to the relay's book, and its pace.
kestrova_gtest(harness_depth_way_back_e2e_tests e2e depth_way_back_e2e_test.cpp)
target_link_libraries(harness_depth_way_back_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_depth_way_back_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_RELAY_QUIC="${KESTROVA_RELAY_QUIC}" KESTROVA_OPENSSL="${KESTROVA_OPENSSL}"
  KESTROVA_RELAY_WS="${PROJECT_SOURCE_DIR}/tests/fakes/relay_ws/relay_ws.py")
add_dependencies(harness_depth_way_back_e2e_tests kestrova2_cmd_harness relay_quic)
