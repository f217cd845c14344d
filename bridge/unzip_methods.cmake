# my_unZipToFolder over the program's own ZIP reader.
add_library(vt_bridge_unzip STATIC ${CMAKE_CURRENT_LIST_DIR}/unzip_methods.cc)
target_link_libraries(vt_bridge_unzip PUBLIC vt_bridge_types vt_bridge_dispatch vt_bridge_zip PRIVATE vt_platform)

if(VELTRISKO_TESTS)
  vt_test(bridge_unzip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unzip_methods_test.cc
          LIBS vt_bridge_unzip vt_bridge_zip_test_util)
endif()
