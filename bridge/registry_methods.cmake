# Registry methods (my_setRegistry, my_getRegistry, my_getRegistryDw, ...) over
# the platform settings store.
add_library(vt_bridge_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_methods.cc)
target_link_libraries(vt_bridge_registry PUBLIC vt_bridge_types vt_bridge_dispatch vt_platform vt_base)

vt_test(bridge_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_methods_test.cc
  LIBS vt_bridge_registry)
