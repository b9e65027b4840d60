# A cancel under way shown from its send until the broker's word, with each broker, through
# the command harness against both fake brokers (kestrova_dxtrade_harness_test: dxtrade.cmake).
kestrova_dxtrade_harness_test(harness_cancel_shown_e2e_tests cancel_shown_e2e_test.cpp)
