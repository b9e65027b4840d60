# The depth book and the depth task's way back against a simulated relay and network, with the
# program's own Resynchroniser (SWEEP_FULL=1 for the long run).
# Each case computes for seconds: they start among the long end-to-end tests.
kestrova_gtest(app_realistic_sweep_tests unit COST 5 ${CMAKE_CURRENT_SOURCE_DIR}/tests/realistic_sweep_test.cpp)
target_link_libraries(app_realistic_sweep_tests PRIVATE kestrova2_app)
kestrova_test_computes(app_realistic_sweep_tests)
