# Tests of the DXtrade push decoding: frames, messages, broker events and the recorded
# push scenarios under dxtrade/fixtures (also the fuzz target's seeds).
if(TARGET kestrova_dxtrade)
  kestrova_gtest(dxtrade_push_tests unit
    dxtrade/push_json_test.cpp
    dxtrade/push_frames_test.cpp
    dxtrade/push_messages_test.cpp
    dxtrade/push_events_test.cpp
    dxtrade/fixtures_test.cpp
  )
  target_link_libraries(dxtrade_push_tests PRIVATE kestrova_dxtrade)
  target_compile_definitions(dxtrade_push_tests PRIVATE
    KESTROVA_DXTRADE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/dxtrade/fixtures")
endif()
