# Identity and miscellaneous methods (my_getHashKey, my_getUniqNumber,
# getErrorCode, installDriver).
find_package(OpenSSL REQUIRED)

add_library(vt_bridge_identity STATIC ${CMAKE_CURRENT_LIST_DIR}/identity_methods.cc)
target_link_libraries(vt_bridge_identity
  PUBLIC vt_bridge_types vt_bridge_dispatch vt_base
  PRIVATE vt_bridge_settings vt_platform OpenSSL::Crypto)

vt_test(identity_methods_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_methods_test.cc
  LIBS vt_bridge_identity vt_bridge_settings vt_platform)
