# Interactive Brokers sessions through the command harness against the fake TWS gateway:
# a hung gateway, orders that ended while the session was away, statuses without their
# records, orders sharing an order id, answers lost after sending.
kestrova_gtest(harness_ibkr_truth_e2e_tests e2e ibkr_truth_e2e_test.cpp)
target_link_libraries(harness_ibkr_truth_e2e_tests PRIVATE kestrova2_app)
target_compile_definitions(harness_ibkr_truth_e2e_tests PRIVATE ${KESTROVA_HARNESS_DEFINITIONS})
add_dependencies(harness_ibkr_truth_e2e_tests kestrova2_cmd_harness)
