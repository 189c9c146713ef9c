# Pairing and token checks of the controller identity.
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(remote_bench ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp)
target_link_libraries(remote_bench PRIVATE remote benchmark::benchmark)
