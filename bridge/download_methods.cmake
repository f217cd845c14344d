# Download, request and update methods (my_download, my_getXMLHTTPRequest,
# my_runUpdate) and the small HTTP client they share.
find_package(OpenSSL REQUIRED)

add_library(vt_bridge_download STATIC
  ${CMAKE_CURRENT_LIST_DIR}/download_methods.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/update_signature.cc
  ${CMAKE_CURRENT_LIST_DIR}/xml_http_request.cc)
target_link_libraries(vt_bridge_download
  PUBLIC vt_bridge_types vt_bridge_dispatch vt_net vt_base
  PRIVATE vt_platform OpenSSL::Crypto Threads::Threads)

vt_test(http_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
  LIBS vt_bridge_download)

vt_test(download_methods_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_methods_test.cc
  LIBS vt_bridge_download OpenSSL::Crypto)
