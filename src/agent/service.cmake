# The management service: the Handler methods and the TLS endpoint.
add_library(agent_service
  ${CMAKE_CURRENT_SOURCE_DIR}/handler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/endpoint.cpp)
agent_target(agent_service)
target_link_libraries(agent_service PUBLIC agent_core agent_rpc agent_telemetry Boost::headers)
