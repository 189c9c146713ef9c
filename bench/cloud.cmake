# Cloud service: Argon2id against the reference command-line tool, memory
# per idle controller connection, events per CPU-second with 100 browsers.
add_executable(cloud_bench cloud_bench.cpp)
target_link_libraries(cloud_bench PRIVATE cloud_store cloudprotocol Boost::headers benchmark::benchmark Threads::Threads)
target_compile_definitions(cloud_bench PRIVATE CLOUD_BIN="$<TARGET_FILE:cloud_service>")
add_dependencies(cloud_bench cloud_service)
