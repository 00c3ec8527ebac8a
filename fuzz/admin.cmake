# Administration command lines: the tokenizer, then every parser kind of the frame over the
# tokens (standard syntaxes with options, placeholders and "name=<...>" words; option parsers
# with value, optional-value and plain letters) and the found-option check.
ks_fuzz(vxdaemon_admin_command_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_command_fuzz.cpp
  LIBS vxdaemon_admin_frame)

# The frames of the task socket: both request kinds ("KQTASK1" and "KQADM1") through the
# listener's frame reader.
ks_fuzz(ksadminapi_frame_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksadminapi_frame_fuzz.cpp
  LIBS ksadminapi ksira ksutil)

# What a server takes from another when it copies its configuration: a configuration archive
# (cfgdb import's check of chunks and stanzas), one answer of a remote "file cat -encode" (the
# synchronisation's segment reading), file cat's offset word and the stanza attributes of
# "file fsso write".
foreach(kind cfgdb_archive:1 sync_segment:2 file_cat_offset:3 fsso_write:4)
  string(REPLACE ":" ";" parts ${kind})
  list(GET parts 0 name)
  list(GET parts 1 number)
  ks_fuzz(vxdaemon_${name}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_transfer_fuzz.cpp
    LIBS vxdaemon_admin)
  if(TARGET vxdaemon_${name}_fuzz)
    target_compile_definitions(vxdaemon_${name}_fuzz PRIVATE KS_ADMIN_TRANSFER_INPUT=${number})
  endif()
endforeach()
