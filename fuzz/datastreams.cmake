# The reverse proxy's chunked decoders, compared with each other, and the stream tokenizer.
ks_fuzz(chunked_decoders_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datastreams/chunked_decoders_fuzz.cpp
  LIBS vrweb_datastreams
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/datastreams/chunked_corpus)
ks_fuzz(stream_tokenizer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datastreams/tokenizer_fuzz.cpp
  LIBS vrweb_datastreams
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/datastreams/tokenizer_corpus)
