# Serial link tests: the link over real pseudo-terminals, the device played by sim/.
add_executable(comm_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_comm_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_comm_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_comm_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_comm_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_comm_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_comm_helpers.cpp)
target_link_libraries(comm_tests PRIVATE grenlow_comm grenlow_sim_serial GTest::gtest_main)
# The replies come through the kernel's pty worker within 4 ms windows: two of
# these tests busy-polling at once on two cores starve it, so they take turns.
gtest_discover_tests(comm_tests DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 60 RESOURCE_LOCK serial_reply_window)
