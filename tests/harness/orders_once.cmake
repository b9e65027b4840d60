# One order, one row in the order log: Interactive Brokers orders of an id a restarted
# gateway hands out again, DXtrade whole lists that cross and a cancel's mark, through the
# command harness against both fake brokers (kestrova_dxtrade_harness_test: dxtrade.cmake).
kestrova_dxtrade_harness_test(harness_orders_once_e2e_tests orders_once_e2e_test.cpp)
