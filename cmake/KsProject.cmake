# Helpers that declare the project's targets.
#
#   ks_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE dir])
#       A room's static, position-independent library. Its public headers are
#       included by path from the source root ("platform/kspthread/kspthread.h").
#   ks_deliverable_shared(name SOURCES ... LIBS ...)  -> lib<name>.so
#   ks_deliverable_module(name SOURCES ... LIBS ...)  -> <name>.so, loaded by file name
#   ks_program(name SOURCES ... LIBS ...)
#   ks_test(name SOURCES ... LIBS ... [LABELS ...] [INTEGRATION])
#       A GoogleTest program registered with CTest. Unit tests carry the label
#       "unit" and also run in the sanitizer build; INTEGRATION tests do not.
#   ks_bench(name SOURCES ... LIBS ...)    Google Benchmark or a plain main under bench/
#   ks_fuzz(name SOURCES ... LIBS ... [CORPUS dir])  libFuzzer target, clang only
#
# Relative source paths resolve against the directory whose CMakeLists.txt is
# being processed; fragments (see ks_add_rooms) use ${CMAKE_CURRENT_LIST_DIR}.

function(ks_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(ks_deliverable_shared name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;WHOLE" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(A_WHOLE)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_WHOLE}>")
  endif()
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

function(ks_deliverable_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;WHOLE" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
  if(A_WHOLE)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_WHOLE}>")
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/modules)
endfunction()

function(ks_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(ks_test name)
  cmake_parse_arguments(A "INTEGRATION" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KS_UNIT_ONLY AND A_INTEGRATION)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(A_INTEGRATION)
    set(labels integration ${A_LABELS})
  else()
    set(labels unit ${A_LABELS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "KS_SOURCE_DIR=${CMAKE_SOURCE_DIR};KS_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(KS_SANITIZE)
    # Code that handles a refused allocation is tested by asking for too much.
    list(APPEND env "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=1"
                    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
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
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT KS_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  # A short bounded run in CI: the corpus, then a few seconds of mutation.
  set(corpus_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus_dir})
  set(args -max_total_time=10 -timeout=10 -rss_limit_mb=2048 ${corpus_dir})
  if(A_CORPUS)
    list(APPEND args ${A_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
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
