# The pace of a depth session's new relay connections (a relay that refuses them, one that
# drops each), and a fetch after a burst of loss, over the quinn QUIC relay and the
# python3-websockets one.
kestrova_harness_relay_tests(harness_depth_pace_e2e_tests depth_pace_e2e_test.cpp)
