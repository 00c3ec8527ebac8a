# Helpers that declare the project's targets.
#
#   ks_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE dir])
#       A room's static, position-independent library. Its public headers are
#       included by path from the source root ("platform/kspthread/kspthread.h").
#   ks_deliverable_shared(name SOURCES ... LIBS ... [WHOLE static ...] [ALLOW_UNDEFINED])
#       -> lib<name>.so. Linked with --no-undefined (outside the sanitizer build) unless
#       ALLOW_UNDEFINED says that some names are left to a library loaded beside it.
#   ks_deliverable_module(name SOURCES ... LIBS ... [WHOLE static ...] [DESTINATION dir] [TEST])
#       -> <name>.so, loaded by file name; installed into lib/modules unless DESTINATION
#       names another directory (TEST: a module for the tests, not installed)
#   ks_program(name SOURCES ... LIBS ...)
#   ks_shared_layer(name STATIC static ... [OUTPUT file-stem] [ALLOW_UNDEFINED])
#       The shared library of an outside layer (see "Shared layers" below).
#   ks_test(name SOURCES ... LIBS ... [LABELS ...] [INTEGRATION])
#       A GoogleTest program registered with CTest. Unit tests carry the label
#       "unit" and also run in the sanitizer build; INTEGRATION tests do not. A test that
#       starts threads (its own or the library's) carries LABELS threads: the
#       ThreadSanitizer build (KS_TSAN, build-tsan in scripts/test) runs those.
#   ks_bench(name SOURCES ... LIBS ...)    Google Benchmark or a plain main under bench/
#   ks_fuzz(name SOURCES ... LIBS ... [CORPUS dir ...])
#       A libFuzzer target (KS_FUZZ, clang only), declared in a fragment under fuzz/.
#       Its checked-in seed corpus is the directory fuzz/corpus/<name>/ (tens of small
#       files, real inputs where they exist, minimised with -merge=1); CORPUS adds further
#       seed directories (for example seeds written at build time). Every library is
#       compiled with coverage feedback in that build (cmake/KsSanitizers.cmake). Each
#       target is a CTest test (labels "unit;fuzz", fuzz/run_target.sh): it fails when the
#       seeds reach no more coverage than one empty input, or on any crash, leak or
#       sanitizer report in a 10-second run. scripts/fuzz runs every target longer.
#
# Relative source paths resolve against the directory whose CMakeLists.txt is
# being processed; fragments (see ks_add_rooms) use ${CMAKE_CURRENT_LIST_DIR}.
#
# WHOLE: the object files of the named static room libraries become part of the shared
# library (every one, so every name is exported), and their link dependencies are linked
# as usual. (Linking the archives with $<LINK_LIBRARY:WHOLE_ARCHIVE,...> fails with CMake
# 3.25 as soon as one named library also depends on another: the same archive then occurs
# with and without the feature, and forcing the feature repeats the archive, which
# defines its names twice.)
#
# Shared layers. The outside layers (and the pieces of serviceability/base that the
# serviceability library is built on) are static room libraries for the unit tests, and
# one shared library each for the deliverables, so that a process holds one copy of each
# layer's state (message routing, trace registry, text tables, per-thread handles):
#
#   static room library                        shared target     file
#   ksz                                        ksz-shared        libksz.so
#   ksutil                                     ksutil-shared     libksutil.so
#   kspthread                                  kspthread-shared  libkspthread.so
#   vraudutl                                   vraudutl-shared   libvraudutl.so
#   ksadminapi                                 ksadminapi-shared libksadminapi.so
#   nqs                                        nqs-shared        libkelsec_msg.so
#   kssvcutl, gtw_printf, gtw_svc_handles,     kssvcutl-shared   libkssvcutl.so
#     gtw_thread_base, gtw_assert,
#     vrw_thread_core
#   vrwebrte_core, vrwebrte_msg, vrw_clock,    vrwebrte          libvrwebrte.so
#     vrwebrte_cdsso, vrwebrte_azn,
#     vrwebrte_authn, vrwebrte_failover,
#     vrwebrte_xml
#   trvkit                                     trvkit-shared     libtrv8iccs_64.so
#   vrserutl                                   vrserutl-shared   libvrserutl.so
#   vrwsoap                                    vrwsoap-shared    libvrwsoap.so
#   vrwnexosso                                 vrwnexosso-shared libvrwnexosso.so
#   vrdsess_core (the session client)          vrdsess           libvrdsess.so
#   ksira                                      ksira-shared      libksira.so
#   ksauthzn                                   ksauthzn-shared   libksauthzn.so
#   ksauthnv2                                  ksauthnv2-shared  libksauthnv2.so
#   kobr                                       kobr-shared       libkobr.so
#   vyqmgmt                                    vyqmgmt-shared    libvyqmgmt.so
#   ropq                                       ropq-shared       libropqutils.so
#   zorbtoken                                  zorbtoken-shared  libzorbtoken.so
#   vrweb_datastreams, vrweb_installdir,       vrweb             libvrweb.so
#     vrweb_threads, vrweb_datastructures,
#     vrweb_filesystem, vrweb_cfgfile
#
# ks_library records each dependency on one of these static libraries so that a target
# with the property KS_SHARED_LAYERS (every deliverable and program) links the shared
# library in its place, unless the target embeds that static library itself (property
# KS_EMBEDS, set from WHOLE). Unit tests keep linking the static libraries.
set(KS_SHARED_LAYER_MAP
  ksz=ksz-shared ksutil=ksutil-shared kspthread=kspthread-shared vraudutl=vraudutl-shared
  ksadminapi=ksadminapi-shared nqs=nqs-shared
  kssvcutl=kssvcutl-shared gtw_printf=kssvcutl-shared gtw_svc_handles=kssvcutl-shared
  gtw_thread_base=kssvcutl-shared gtw_assert=kssvcutl-shared
  vrw_thread_core=kssvcutl-shared
  vrwebrte_core=vrwebrte vrwebrte_msg=vrwebrte vrw_clock=vrwebrte vrwebrte_xml=vrwebrte
  trvkit=trvkit-shared
  vrserutl=vrserutl-shared
  vrwebrte_cdsso=vrwebrte vrwebrte_azn=vrwebrte
  vrwebrte_authn=vrwebrte vrwebrte_failover=vrwebrte
  vrwsoap=vrwsoap-shared
  vrwnexosso=vrwnexosso-shared
  vrdsess_core=vrdsess
  ksira=ksira-shared
  ksauthzn=ksauthzn-shared
  ksauthnv2=ksauthnv2-shared
  kobr=kobr-shared
  vyqmgmt=vyqmgmt-shared
  ropq=ropq-shared
  zorbtoken=zorbtoken-shared
  vrweb_datastreams=vrweb vrweb_installdir=vrweb vrweb_threads=vrweb vrweb_datastructures=vrweb
  vrweb_filesystem=vrweb vrweb_cfgfile=vrweb
  vxstats_core=vxstats)

# The link item for a dependency on lib: lib itself, or a generator expression that picks
# the shared library of a layer in a target that links shared layers.
function(_ks_link_item out lib)
  set(item ${lib})
  foreach(pair ${KS_SHARED_LAYER_MAP})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 static)
    list(GET pair 1 shared)
    if(lib STREQUAL static)
      set(use_shared "$<AND:$<BOOL:$<TARGET_PROPERTY:KS_SHARED_LAYERS>>,$<NOT:$<IN_LIST:${lib},$<TARGET_PROPERTY:KS_EMBEDS>>>>")
      set(item "$<IF:${use_shared},${shared},${lib}>")
      break()
    endif()
  endforeach()
  set(${out} "${item}" PARENT_SCOPE)
endfunction()

function(_ks_link_items out)
  set(items)
  foreach(lib ${ARGN})
    _ks_link_item(item ${lib})
    list(APPEND items "${item}")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# The direct dependencies of a deliverable: the shared library of every layer, also for
# the deliverable's own consumers (which may be unit tests).
function(_ks_shared_items out)
  set(items)
  foreach(lib ${ARGN})
    set(item ${lib})
    foreach(pair ${KS_SHARED_LAYER_MAP})
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 static)
      if(lib STREQUAL static)
        list(GET pair 1 item)
        break()
      endif()
    endforeach()
    list(APPEND items ${item})
  endforeach()
  list(REMOVE_DUPLICATES items)
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# Embeds the objects of static room libraries into a deliverable (see WHOLE above).
function(_ks_embed name)
  foreach(lib ${ARGN})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_property(TARGET ${name} APPEND PROPERTY KS_EMBEDS ${ARGN})
endfunction()

function(ks_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  _ks_link_items(public_libs ${A_PUBLIC_LIBS})
  _ks_link_items(private_libs ${A_PRIVATE_LIBS})
  target_link_libraries(${name} PUBLIC ${public_libs} PRIVATE ${private_libs})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(ks_deliverable_shared name)
  cmake_parse_arguments(A "ALLOW_UNDEFINED" "" "SOURCES;LIBS;WHOLE" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES KS_SHARED_LAYERS ON)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(A_WHOLE)
    _ks_embed(${name} ${A_WHOLE})
  endif()
  _ks_shared_items(libs ${A_LIBS})
  target_link_libraries(${name} PUBLIC ${libs})
  # Instrumented shared libraries leave the sanitizer runtime to the program.
  if(NOT A_ALLOW_UNDEFINED AND NOT KS_INSTRUMENTED)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

function(ks_shared_layer name)
  cmake_parse_arguments(A "ALLOW_UNDEFINED" "OUTPUT" "STATIC" ${ARGN})
  set(flags)
  if(A_ALLOW_UNDEFINED)
    set(flags ALLOW_UNDEFINED)
  endif()
  ks_deliverable_shared(${name} WHOLE ${A_STATIC} ${flags})
  if(A_OUTPUT)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT})
  endif()
endfunction()

function(ks_deliverable_module name)
  cmake_parse_arguments(A "TEST" "DESTINATION" "SOURCES;LIBS;WHOLE" ${ARGN})
  if(NOT A_DESTINATION)
    set(A_DESTINATION ${CMAKE_INSTALL_LIBDIR}/modules)
  endif()
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" KS_SHARED_LAYERS ON)
  if(A_WHOLE)
    _ks_embed(${name} ${A_WHOLE})
  endif()
  _ks_shared_items(libs ${A_LIBS})
  target_link_libraries(${name} PRIVATE ${libs})
  if(NOT A_TEST)
    install(TARGETS ${name} LIBRARY DESTINATION ${A_DESTINATION})
  endif()
endfunction()

function(ks_program name)
  cmake_parse_arguments(A "" "DESTINATION" "SOURCES;LIBS" ${ARGN})
  if(NOT A_DESTINATION)
    set(A_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES KS_SHARED_LAYERS ON)
  _ks_shared_items(libs ${A_LIBS})
  target_link_libraries(${name} PRIVATE ${libs})
  install(TARGETS ${name} RUNTIME DESTINATION ${A_DESTINATION})
  # Every program of the tree, for the sweep of their usage texts (tests/docs/usage_test.sh).
  set_property(GLOBAL APPEND PROPERTY KS_PROGRAMS ${name})
endfunction()

function(ks_test name)
  cmake_parse_arguments(A "INTEGRATION" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KS_UNIT_ONLY AND A_INTEGRATION)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(KS_LTO)
    # The machine code the objects carry: a test links in seconds, not minutes.
    target_link_options(${name} PRIVATE -fno-lto)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(A_INTEGRATION)
    set(labels integration ${A_LABELS})
  else()
    set(labels unit ${A_LABELS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests run in a known locale whatever the caller's environment; a test that
  # needs another one sets it itself.
  set(env "KS_SOURCE_DIR=${CMAKE_SOURCE_DIR};KS_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "LANG=C.UTF-8" "LC_ALL=")
  if(KS_SANITIZE)
    # Code that handles a refused allocation is tested by asking for too much.
    list(APPEND env "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=1"
                    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  if(KS_TSAN)
    # Suppressions only for races inside system libraries (cmake/tsan.supp says why).
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

function(ks_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KS_BENCH OR KS_UNIT_ONLY)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()

function(ks_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT KS_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  # The seeds: the checked-in fuzz/corpus/<name>/, then any CORPUS directories.
  set(seeds)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    list(APPEND seeds ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  foreach(dir ${A_CORPUS})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND seeds ${dir})
  endforeach()
  # The list of fuzz targets that scripts/fuzz reads: one file per target, the program's
  # path on the first line, one seed directory on each further line.
  string(REPLACE ";" "\n" seed_lines "${seeds}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
       CONTENT "$<TARGET_FILE:${name}>\n${seed_lines}\n")
  # In CI: the seeds must reach more code than one empty input does, then a short run.
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run_target.sh $<TARGET_FILE:${name}> 10
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}_scratch ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 180)
endfunction()

# Adds every immediate subdirectory of the current source directory that has a
# CMakeLists.txt, in name order, so that a new room needs no edit above it.
# A room may also hold fragments (<room>/*.cmake) that declare further targets
# without touching the room's CMakeLists.txt; they are included here, after the
# room, and name their sources with ${CMAKE_CURRENT_LIST_DIR}/file.cpp.
function(ks_add_rooms)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${child})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    if(EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
    file(GLOB fragments ${dir}/*.cmake)
    list(SORT fragments)
    foreach(f ${fragments})
      include(${f})
    endforeach()
  endforeach()
endfunction()
