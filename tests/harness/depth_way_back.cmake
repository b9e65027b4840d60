# Depth sessions against the fake relays' own markets (live mode), over QUIC and WebSocket:
# relays that restart after each subscription, hold their greeting, lose the row after it or
# a burst while the levels move; the way back to the relay's book, and its pace.
kestrova_harness_relay_tests(harness_depth_way_back_e2e_tests depth_way_back_e2e_test.cpp)
