add_library(grenlow_sim_serial STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serial_device_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_device_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_control.cpp)
target_include_directories(grenlow_sim_serial PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(grenlow_sim_serial PUBLIC Threads::Threads util)
