# Event stream and device routes: joints-to-/ws latency, joints requests per
# second, broadcast CPU cost and memory with many WebSocket clients.
add_executable(ws_bench ws_bench.cpp)
target_include_directories(ws_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# The loopback HTTP helpers of the tests report through GoogleTest.
target_link_libraries(ws_bench PRIVATE api device device_sim httpserver config canlog GTest::gtest Threads::Threads)
