# The plug-in server's administration: command texts through the tokenizer and the exact,
# usage and getopt parsers; the session ids of "terminate session"; the object lines of the
# object space's contents queries.
set(gtw_admin_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/gtw_admin)
set(gtw_admin_src ${CMAKE_SOURCE_DIR}/webplugin/proxy/admin)
ks_fuzz(gtw_admin_command_fuzz
  SOURCES ${gtw_admin_fuzz_dir}/command_fuzz.cpp ${gtw_admin_src}/task_args.cpp
  LIBS gtw_sundry gtw_buffers gtw_list)
ks_fuzz(gtw_admin_session_id_fuzz
  SOURCES ${gtw_admin_fuzz_dir}/session_id_fuzz.cpp ${gtw_admin_src}/tasks/session_id.cpp
  LIBS gtw_http gtw_buffers)
# The object lines of the object space's contents queries, through the site-list line reader.
ks_fuzz(gtw_admin_object_line_fuzz
  SOURCES ${gtw_admin_fuzz_dir}/object_line_fuzz.cpp LIBS gtw_iis_config)
