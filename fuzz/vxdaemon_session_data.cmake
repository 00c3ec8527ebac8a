# Item texts of the daemon's own session data as the session server could send them: the
# credential's PAC, the cached request head and body, the cookie jar's two texts, the
# authentication type and the format version, each read and written again. The seeds are
# written at build time by the item serialisers themselves.
if(KS_FUZZ)
  add_executable(vxdaemon_session_data_seeds ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_session_data/seeds.cpp)
  target_link_libraries(vxdaemon_session_data_seeds PRIVATE vxdaemon_credscache Threads::Threads)
  set(vxsd_seeds ${CMAKE_CURRENT_BINARY_DIR}/vxdaemon_session_data_corpus)
  set(vxsd_keys ${CMAKE_CURRENT_BINARY_DIR}/vxdaemon_session_data_pac.keys)
  file(WRITE ${vxsd_keys}
    "[pac-keys]\nk1 = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n")
  add_custom_command(
    OUTPUT ${vxsd_seeds}/pac
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vxsd_seeds}
    COMMAND ${CMAKE_COMMAND} -E env KS_KSAUTHZN_PAC_KEY_FILE=${vxsd_keys}
            $<TARGET_FILE:vxdaemon_session_data_seeds> ${vxsd_seeds}
    DEPENDS vxdaemon_session_data_seeds
    COMMENT "Writing fuzz seeds of the daemon session data"
    VERBATIM)
  add_custom_target(vxdaemon_session_data_fuzz_seeds DEPENDS ${vxsd_seeds}/pac)
  ks_fuzz(vxdaemon_session_data_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_session_data/session_data_fuzz.cpp
    LIBS vxdaemon_credscache CORPUS ${vxsd_seeds})
  add_dependencies(vxdaemon_session_data_fuzz vxdaemon_session_data_fuzz_seeds)
endif()
