# Code-set converters against iconv: UTF-8 <-> CP1252 and UTF-8 <-> GB18030.
ks_bench(nqs_convert_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nqs_convert_bench.cpp LIBS nqs)
