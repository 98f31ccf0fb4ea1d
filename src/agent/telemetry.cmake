# The telemetry data collection: listing, checking and merging the data files, the document, the deletion.
add_library(agent_telemetry STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/telemetry_collection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/telemetry_json.cpp
)
agent_target(agent_telemetry)
target_link_libraries(agent_telemetry PUBLIC agent_core PRIVATE simdjson::simdjson)
