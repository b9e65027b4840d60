# Depth sessions whose relay starts its sequence numbers again on the same connection, over
# the quinn QUIC relay and the python3-websockets one.
kestrova_harness_relay_tests(harness_depth_renumber_e2e_tests depth_renumber_e2e_test.cpp)
