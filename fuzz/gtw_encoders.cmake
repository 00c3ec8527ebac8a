# Decoders of outside text in the plug-in core's encoders.
ks_fuzz(gtw_base64_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_encoders/base64_fuzz.cpp LIBS gtw_encoders)
ks_fuzz(gtw_uri_decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_encoders/uri_fuzz.cpp LIBS gtw_encoders)
