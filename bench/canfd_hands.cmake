# CAN FD hands (R7, T6, T8) against their simulators.
add_executable(canfd_hands_bench ${CMAKE_CURRENT_LIST_DIR}/canfd_hands_bench.cpp)
target_link_libraries(canfd_hands_bench PRIVATE hands sim_fd config benchmark::benchmark)
