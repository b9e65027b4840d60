# Depth sessions over QUIC whose relay resets some of its streams, against the quinn relay,
# with the feed's real stall limit.
kestrova_gtest(harness_depth_quic_reset_e2e_tests e2e depth_quic_reset_e2e_test.cpp)
target_link_libraries(harness_depth_quic_reset_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_depth_quic_reset_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_RELAY_QUIC="${KESTROVA_RELAY_QUIC}" KESTROVA_OPENSSL="${KESTROVA_OPENSSL}")
add_dependencies(harness_depth_quic_reset_e2e_tests kestrova2_cmd_harness relay_quic)
