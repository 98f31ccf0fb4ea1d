# rpc_bench: encoding replies and decoding requests of the RPC layer (figures printed, not asserted).
add_executable(rpc_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cpp)
agent_target(rpc_bench)
target_link_libraries(rpc_bench PRIVATE agent_rpc benchmark::benchmark)
