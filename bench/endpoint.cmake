# End to end against the running agent in the sandbox world (needs root; prints figures).
if(TARGET world_support)
  add_executable(endpoint_bench ${CMAKE_CURRENT_SOURCE_DIR}/endpoint_bench.cpp)
  agent_target(endpoint_bench)
  target_link_libraries(endpoint_bench PRIVATE world_support agent_service agent_rpc agent_core)
endif()
