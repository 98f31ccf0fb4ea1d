# agent_https: the HTTPS client for the telemetry server and the registration with it.
add_library(agent_https STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/https_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/registration.cpp
)
agent_target(agent_https)
target_link_libraries(agent_https PUBLIC agent_core agent_model CURL::libcurl)
