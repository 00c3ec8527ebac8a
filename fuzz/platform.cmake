# Parsers of the platform layers: UUID texts, the trace settings file and its
# environment form.
ks_fuzz(ks_uuid_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/uuid_fuzz.cpp LIBS ksutil)
ks_fuzz(ks_trace_settings_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/trace_settings_fuzz.cpp
  LIBS vraudutl)
