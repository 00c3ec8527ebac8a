# Code-set converters, table files, code-set names and catalogue files from arbitrary bytes.
# The seeds are made from the generated tables and the test catalogue.
if(KS_FUZZ)
  set(nqs_seeds ${CMAKE_CURRENT_BINARY_DIR}/nqs_seeds)
  add_custom_command(
    OUTPUT ${nqs_seeds}/catalogue
    COMMAND ${NQS_PYTHON} ${CMAKE_SOURCE_DIR}/serviceability/nqs/tools/nqs_fuzz_seeds.py
            ${NQS_CODESET_DIR} ${CMAKE_BINARY_DIR}/serviceability/nqs/testcat/fr_FR/nqstest.cat
            ${nqs_seeds}
    DEPENDS nqs_tables nqs_testcat_fr
            ${CMAKE_SOURCE_DIR}/serviceability/nqs/tools/nqs_fuzz_seeds.py
    COMMENT "Writing fuzz seeds of the text library"
    VERBATIM)
  add_custom_target(nqs_fuzz_seeds DEPENDS ${nqs_seeds}/catalogue)
  ks_fuzz(nqs_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/nqs_fuzz.cpp LIBS nqs CORPUS ${nqs_seeds})
  add_dependencies(nqs_fuzz nqs_fuzz_seeds)
endif()
