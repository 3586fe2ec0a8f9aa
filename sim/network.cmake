add_library(grenlow_sim_network STATIC ${CMAKE_CURRENT_LIST_DIR}/network_hand_sim.cpp)
target_include_directories(grenlow_sim_network PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(grenlow_sim_network PUBLIC Threads::Threads)
