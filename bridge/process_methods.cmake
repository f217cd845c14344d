# Process and session methods (my_run, my_runAndWait, my_runAsUser,
# my_isProcessExist, my_killProcess, my_getActiveSid, my_isAdmin).
add_library(vt_bridge_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process_methods.cc)
target_link_libraries(vt_bridge_process
  PUBLIC vt_bridge_types vt_bridge_dispatch vt_platform vt_base
  PRIVATE Threads::Threads)

vt_test(process_methods_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_methods_test.cc
  LIBS vt_bridge_process vt_testing)
