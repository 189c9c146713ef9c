# CAN receive path: allocations and CPU per received frame, one bus against four.
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(canrx_bench ${CMAKE_CURRENT_LIST_DIR}/canrx_bench.cpp)
target_link_libraries(canrx_bench PRIVATE hands hop canfd canlog canio base benchmark::benchmark)
