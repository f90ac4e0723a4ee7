# kavrel_client_overlay_config: the overlay configuration state, the studio
# presets store with its sync sidecar, and the studio sync with the account.
add_library(kavrel_client_overlay_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/studio_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/studio_sync.cpp)
target_include_directories(kavrel_client_overlay_config PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(kavrel_client_overlay_config
  PUBLIC kavrel_json kavrel_runtime kavrel_network kavrel_app_records
  PRIVATE kavrel_client_config kavrel_fs kavrel_log nlohmann_json::nlohmann_json kavrel_warnings)
