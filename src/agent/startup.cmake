# Start-up and the agent binary.
add_library(agent_startup ${CMAKE_CURRENT_SOURCE_DIR}/startup.cpp)
agent_target(agent_startup)
target_link_libraries(agent_startup PUBLIC agent_core)

add_executable(telemetry-agent ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
agent_target(telemetry-agent)
target_link_libraries(telemetry-agent PRIVATE agent_startup agent_service agent_https agent_discovery agent_core)
install(TARGETS telemetry-agent RUNTIME DESTINATION /opt/brivak/telemetry/bin)
