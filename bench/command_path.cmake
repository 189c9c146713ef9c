# The command path: joints requests through the controller against a minimal
# Beast server doing the same frame work (round-trip p50/p99, requests per
# CPU-second).
add_executable(command_path_bench ${CMAKE_CURRENT_LIST_DIR}/command_path_bench.cpp)
target_include_directories(command_path_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# The loopback HTTP helpers of the tests report through GoogleTest.
target_link_libraries(command_path_bench PRIVATE api device device_sim httpserver config canlog GTest::gtest
                                                 Threads::Threads)
