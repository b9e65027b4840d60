# Depth-session payloads and background tasks, fed by hand through their queues.
file(GLOB KESTROVA2_DEPTH_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/depth_*.cpp)
kestrova_gtest(app_depth_tests unit ${KESTROVA2_DEPTH_TESTS})
target_link_libraries(app_depth_tests PRIVATE kestrova2_app)
