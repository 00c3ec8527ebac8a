# The instance wizard with its checks and the main window; the program, which serves them as
# local pages; and the two programs its checks start: the LDAP search over SSL with a key
# database, and the policy server's ping.
set(vrwebcfg_dir ${CMAKE_CURRENT_LIST_DIR})
find_package(OpenSSL REQUIRED)
# The engine's key database work calls OpenSSL itself.
ks_library(vrwebcfg_ui SOURCES ${vrwebcfg_dir}/wizard.cpp ${vrwebcfg_dir}/main_window.cpp
  PUBLIC_LIBS vrwebcfg_engine vrwebcfg_common ksadminapi kobr ksutil trvkit mfc OpenSSL::Crypto)
ks_program(vrwebcfgwin SOURCES ${vrwebcfg_dir}/vrwebcfgwin.cpp
  LIBS vrwebcfg_ui mfc_pages vrweb vrwebrte)
ks_program(vrldapsearch SOURCES ${vrwebcfg_dir}/vrldapsearch.cpp LIBS OpenSSL::Crypto)
# It shares the memory-file helper (a header) with the wizard.
target_include_directories(vrldapsearch PRIVATE ${CMAKE_SOURCE_DIR})
# The main window runs the ping from the installation's sbin.
ks_program(brxsslcfg DESTINATION sbin SOURCES ${vrwebcfg_dir}/brxsslcfg.cpp
  LIBS ksadminapi ksira ksutil vrwebrte)
# The administration API leaves its stanza reader to the runtime library: keep it on the link.
target_link_options(brxsslcfg PRIVATE "LINKER:--no-as-needed")

# The pages' checks, their order and proposals; the SSL page's search against slapd over ldaps.
ks_test(vrwebcfg_wizard_test SOURCES ${vrwebcfg_dir}/wizard_test.cpp
  LIBS vrwebcfg_ui ksira ks_slapd_fixture LABELS threads)
target_compile_definitions(vrwebcfg_wizard_test PRIVATE VRLDAPSEARCH="$<TARGET_FILE:vrldapsearch>")
add_dependencies(vrwebcfg_wizard_test vrldapsearch)

# The LDAP search ended every way while it waits on a server that never answers: no file of
# the key database's key or certificates is left.
add_test(NAME vrldapsearch_test
  COMMAND ${vrwebcfg_dir}/vrldapsearch_test.sh $<TARGET_FILE:vrldapsearch>)
set_tests_properties(vrldapsearch_test PROPERTIES LABELS "integration" TIMEOUT 120)

# The main window's list through the instance services (one run by the supervisor) and its
# buttons' checks.
ks_test(vrwebcfg_window_test SOURCES ${vrwebcfg_dir}/main_window_test.cpp LIBS vrwebcfg_ui
  LABELS threads)
target_compile_definitions(vrwebcfg_window_test PRIVATE KS_SVCSUP="$<TARGET_FILE:ks-svcsup>"
  SVCMGR_TEST_SERVICE="$<TARGET_FILE:svcmgr_test_service>")
add_dependencies(vrwebcfg_window_test ks-svcsup svcmgr_test_service)

# The program end to end in headless chromium: an instance made, started and removed through
# its pages.
add_test(NAME vrwebcfgwin_pages_test
  COMMAND ${vrwebcfg_dir}/vrwebcfgwin_pages_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(vrwebcfgwin_pages_test PROPERTIES LABELS "integration;threads" TIMEOUT 300)

# The program as this room's README runs it: the layout script's installation and the program,
# its main window and the wizard's first page answered with curl.
add_test(NAME vrwebcfgwin_readme_test
  COMMAND ${vrwebcfg_dir}/readme_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(vrwebcfgwin_readme_test PROPERTIES LABELS integration TIMEOUT 300)
