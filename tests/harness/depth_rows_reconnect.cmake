# Depth sessions whose relay connection ends in every way, over the WebSocket relay and the
# quinn QUIC relay: the rows the trader asked for go to every new connection.
kestrova_harness_relay_tests(harness_depth_rows_reconnect_e2e_tests depth_rows_reconnect_e2e_test.cpp)
