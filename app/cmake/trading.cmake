# Trading commands: the Interactive Brokers and DXtrade adapters and the New York time-zone rules.
find_package(date REQUIRED)
target_link_libraries(kestrova2_app PUBLIC kestrova_ibkr kestrova_dxtrade date::date-tz)
