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
