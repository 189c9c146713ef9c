# Relay round trips of GET /api/devices against the same request made
# directly to the controller: the controller's side of the relay (the built
# dashboard and a stand-in cloud in the bench), and the whole trip through
# the built cloud program, on one node and through a second node of a
# PostgreSQL + NATS cluster.
add_executable(relay_bench ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp ${PROJECT_SOURCE_DIR}/tests/dashboard/child.cpp
  ${PROJECT_SOURCE_DIR}/tests/cloud/test_servers.cpp)
target_include_directories(relay_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(relay_bench PRIVATE base cloudprotocol PostgreSQL::PostgreSQL Boost::headers nlohmann_json::nlohmann_json
  benchmark::benchmark Threads::Threads)
target_compile_definitions(relay_bench PRIVATE DASHBOARD_BIN="$<TARGET_FILE:dashboard>"
  CLOUD_BIN="$<TARGET_FILE:cloud_service>")
add_dependencies(relay_bench dashboard cloud_service)
