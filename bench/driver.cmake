# Classic CAN driver: SetJoints cost per model and the position round trip
# against the simulated hands.
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(driver_bench ${CMAKE_CURRENT_LIST_DIR}/driver_bench.cpp)
target_link_libraries(driver_bench PRIVATE driver sim config benchmark::benchmark)
