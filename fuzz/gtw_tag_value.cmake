# The tag/value module's "HTTP-Tag-Value" definitions and joined header values.
ks_fuzz(gtw_tag_value_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_tag_value_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/tag-value/tag_value_text.cpp)
if(KS_FUZZ)
  target_include_directories(gtw_tag_value_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
endif()
