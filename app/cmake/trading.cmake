# Trading commands: the Interactive Brokers adapter and the New York time-zone rules.
find_package(date REQUIRED)
target_link_libraries(kestrova2_app PUBLIC kestrova_ibkr date::date-tz)
