# Broker sessions through the relay tunnel: the quinn relay in front of the fake gateway.
kestrova_gtest(harness_broker_tunnel_e2e_tests e2e broker_tunnel_e2e_test.cpp)
target_link_libraries(harness_broker_tunnel_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_broker_tunnel_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS}
  KESTROVA_RELAY_QUIC="${KESTROVA_RELAY_QUIC}" KESTROVA_OPENSSL="${KESTROVA_OPENSSL}")
add_dependencies(harness_broker_tunnel_e2e_tests kestrova2_cmd_harness relay_quic)
