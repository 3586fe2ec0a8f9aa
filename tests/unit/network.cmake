# Network hand client against the network hand simulator on loopback.
add_executable(industry_api_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_industry_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_industry_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_industry_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_industry_statistics.cpp)
target_link_libraries(industry_api_tests PRIVATE grenlow_industry_api grenlow_sim_network GTest::gtest_main)
gtest_discover_tests(industry_api_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
