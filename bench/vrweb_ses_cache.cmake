# The session cache engine against a std::unordered_map under one std::mutex: look-up and
# release of random and of one hot session from 1 and 8 threads, and the sweep of 100,000.
if(TARGET benchmark::benchmark)
  ks_bench(vrweb_ses_cache_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_ses_cache_bench.cpp
    LIBS vrweb_datastructures benchmark::benchmark)
endif()
