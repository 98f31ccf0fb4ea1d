# Telemetry collection throughput and peak memory, next to a plain read of the same files.
add_executable(telemetry_bench ${CMAKE_CURRENT_LIST_DIR}/telemetry_bench.cpp)
agent_target(telemetry_bench)
target_link_libraries(telemetry_bench PRIVATE agent_telemetry benchmark::benchmark)
