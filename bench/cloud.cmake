# Cloud service: Argon2id against the reference command-line tool, memory
# per idle controller connection, events per CPU-second with 100 browsers
# (one node, and two nodes over PostgreSQL and NATS), store operations per
# second on SQLite and PostgreSQL.
add_executable(cloud_bench cloud_bench.cpp ${PROJECT_SOURCE_DIR}/tests/cloud/test_servers.cpp)
target_include_directories(cloud_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(cloud_bench PRIVATE cloud_store cloudprotocol PostgreSQL::PostgreSQL Boost::headers
  benchmark::benchmark Threads::Threads)
target_compile_definitions(cloud_bench PRIVATE CLOUD_BIN="$<TARGET_FILE:cloud_service>")
add_dependencies(cloud_bench cloud_service)
