# Compiler flags shared by every target, and the sanitizer configuration.
#
#   KS_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer on every target.
#   KS_TSAN      ThreadSanitizer on every target (not together with KS_SANITIZE).
#   KS_FUZZ      every library, program and test is compiled with coverage feedback
#                (-fsanitize=fuzzer-no-link), so that a fuzz target sees inside the code
#                it feeds; the fuzz targets themselves add -fsanitize=fuzzer (ks_fuzz).
#                This is the one place that sets it: a new room needs nothing of its own.
add_compile_options(-Wall -Wextra)
if(KS_WERROR)
  add_compile_options(-Werror)
endif()
if(KS_SANITIZE AND KS_TSAN)
  message(FATAL_ERROR "KS_SANITIZE and KS_TSAN exclude each other; use two build directories")
endif()
if(KS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KS_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
# Instrumented shared libraries leave the sanitizer and coverage runtimes to the program.
if(KS_SANITIZE OR KS_TSAN OR KS_FUZZ)
  set(KS_INSTRUMENTED ON)
else()
  set(KS_INSTRUMENTED OFF)
endif()
