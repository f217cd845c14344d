# Counters, exception lists, filter-thread requests, clipboard, drag, reload.
add_library(vt_bridge_filter STATIC ${CMAKE_CURRENT_LIST_DIR}/filter_methods.cc)
target_link_libraries(vt_bridge_filter PUBLIC vt_bridge_types vt_bridge_dispatch vt_filter_messages
  PRIVATE vt_filter vt_platform)

if(VELTRISKO_TESTS)
  vt_test(bridge_filter_methods_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_methods_test.cc
          LIBS vt_bridge_filter vt_testing)
endif()
