# The application's own native commands and the settings store.
add_library(velmot_commands_native STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  # Needs the running application; the unit tests link without it.
  ${CMAKE_CURRENT_LIST_DIR}/app_bindings.cpp
)
velmot_target_defaults(velmot_commands_native)
target_link_libraries(velmot_commands_native
  PUBLIC platform_webview platform_json platform_common
  PRIVATE velmot_commands platform_process platform_runtime platform_acl fmt::fmt)
