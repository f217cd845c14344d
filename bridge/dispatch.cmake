# The dispatcher: method names, DISPIDs, GetIDsOfNames/Invoke over the table
# that the families fill.
add_library(vt_bridge_dispatch STATIC ${CMAKE_CURRENT_LIST_DIR}/dispatch.cc)
target_link_libraries(vt_bridge_dispatch PUBLIC vt_bridge_types)

vt_test(bridge_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cc
  LIBS vt_bridge_dispatch)
