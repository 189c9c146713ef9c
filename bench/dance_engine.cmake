# Dance engine: how closely parallel runners keep their step schedule (and
# the drift of a naive relative-sleep loop for comparison).
add_executable(dance_engine_bench ${CMAKE_CURRENT_LIST_DIR}/dance_engine_bench.cpp)
target_link_libraries(dance_engine_bench PRIVATE dance_engine driver sim config)
