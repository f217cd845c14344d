# File, path and encoding methods (my_writeFile, my_readFile, my_expandPath,
# Base64, my_getInnerString, ...) and ExpandUserPath.
add_library(vt_bridge_files STATIC ${CMAKE_CURRENT_LIST_DIR}/file_methods.cc)
target_link_libraries(vt_bridge_files PUBLIC vt_bridge_types vt_bridge_dispatch vt_platform vt_base)

vt_test(bridge_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_methods_test.cc
  LIBS vt_bridge_files)
