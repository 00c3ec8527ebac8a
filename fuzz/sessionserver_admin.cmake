# The session management server's administration over outside input: the client's reader of
# "executeResponse" answers with the searches and conversions behind it, and the daemon's
# reader of "execute" requests with the operations it serves, and the plug-in's task splitter
# with its usage matcher and dispatch.
ks_fuzz(vrdsess_admin_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_admin_answer_fuzz.cpp
  LIBS sessionserver_admin_api)
ks_fuzz(ksksvd_admin_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksksvd_admin_request_fuzz.cpp
  LIBS sessionserver_server)
ks_fuzz(ksv_admin_task_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksv_admin_task_fuzz.cpp
  LIBS sessionserver_azn_service)
