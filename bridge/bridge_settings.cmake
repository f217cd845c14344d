# Settings of the program's own key that bridge methods read (update server and
# key, request-signing key).
add_library(vt_bridge_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/bridge_settings.cc)
target_link_libraries(vt_bridge_settings PUBLIC vt_platform vt_base)
