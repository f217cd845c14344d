# import_root_cert: the certificate installer, a shell script placed beside
# the program as bin/import_root_cert.
set(vt_import_root_cert ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/import_root_cert)
add_custom_command(
  OUTPUT ${vt_import_root_cert}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/import_root_cert.sh
          ${vt_import_root_cert}
  COMMAND chmod 755 ${vt_import_root_cert}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/import_root_cert.sh
  VERBATIM)
add_custom_target(import_root_cert ALL DEPENDS ${vt_import_root_cert})

if(VELTRISKO_TESTS)
  vt_test(import_root_cert_test SOURCES import_root_cert_test.cc LIBS vt_netfilter_testing)
  target_compile_definitions(import_root_cert_test PRIVATE
    VT_IMPORT_ROOT_CERT="${vt_import_root_cert}")
  add_dependencies(import_root_cert_test import_root_cert)
endif()
