# The optimisation of the deployed build (GCC): profile-guided and link-time.

# Stops the configuration unless the compilers are GCC and no sanitizer or fuzzing build is
# asked for: option names the option that needs it.
function(ks_require_optimising_gcc option)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "${option} needs GCC")
  endif()
  if(KS_SANITIZE OR KS_TSAN OR KS_FUZZ)
    message(FATAL_ERROR "${option} is for optimised builds, not with sanitizers or fuzzing")
  endif()
endfunction()

# Profile-guided optimisation (GCC). scripts/pgo-build builds an instrumented tree with
# KS_PGO=generate, runs the servers under a training load (bench/pgo_train.sh), and builds the
# optimised tree with KS_PGO=use from the profile that run left in KS_PGO_DIR.
#   KS_PGO      empty (off), "generate" or "use"
#   KS_PGO_DIR  the profile's directory (absolute)
# Object files are named relative to the build directory in the profile, so the instrumented
# and the optimised trees may live in different directories. Functions without a profile (not
# run in training, or changed since) are optimised as without profile-guided optimisation.
set(KS_PGO "" CACHE STRING "Profile-guided optimisation: empty (off), generate or use")
set(KS_PGO_DIR "" CACHE PATH "Directory of the profile that KS_PGO=generate writes and KS_PGO=use reads")
if(KS_PGO)
  ks_require_optimising_gcc(KS_PGO)
  if(NOT IS_ABSOLUTE "${KS_PGO_DIR}")
    message(FATAL_ERROR "KS_PGO needs KS_PGO_DIR, an absolute directory")
  endif()
  set(ks_pgo_prefix -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  if(KS_PGO STREQUAL "generate")
    # Atomic counters: the servers count from many threads at once.
    add_compile_options(-fprofile-generate=${KS_PGO_DIR} -fprofile-update=prefer-atomic ${ks_pgo_prefix})
    add_link_options(-fprofile-generate=${KS_PGO_DIR})
  elseif(KS_PGO STREQUAL "use")
    if(NOT IS_DIRECTORY "${KS_PGO_DIR}")
      message(FATAL_ERROR "KS_PGO=use: no profile in ${KS_PGO_DIR} (scripts/pgo-build makes one)")
    endif()
    # -fprofile-partial-training: code the training did not run keeps its usual optimisation;
    # -fprofile-correction: counters of concurrent threads need not add up exactly.
    add_compile_options(-fprofile-use=${KS_PGO_DIR} -fprofile-partial-training -fprofile-correction
                        -Wno-missing-profile -Wno-coverage-mismatch ${ks_pgo_prefix})
  else()
    message(FATAL_ERROR "KS_PGO is empty, generate or use (not ${KS_PGO})")
  endif()
endif()

# Link-time optimisation: each shared library and program is optimised whole (calls between
# its own files inlined, code that no caller reaches dropped). The objects also carry their
# usual machine code, which the tests link: they build as fast as without.
if(KS_LTO)
  ks_require_optimising_gcc(KS_LTO)
  add_compile_options(-flto=auto -ffat-lto-objects)
  add_link_options(-flto=auto)
  # Archives indexed by the compiler's plug-in, so that the link-time optimiser sees them.
  set(CMAKE_AR "${CMAKE_CXX_COMPILER_AR}")
  set(CMAKE_RANLIB "${CMAKE_CXX_COMPILER_RANLIB}")
endif()

# GCC 12's flow-based warnings on the deeper inlining of the deployed build (a profile's hot
# paths inlined whole, and everything again across files at link time) report paths that cannot
# run: -Wrestrict on std::string's own _M_replace inlined into "literal" + std::string (source
# and destination are distinct buffers), -Wstringop-overread and -Wstringop-overflow on copies
# whose size the inliner can bound only from a dead branch (std::to_chars into its buffer, a
# range copy whose end never lies before its start, vector<unsigned char>'s memcmp),
# -Wfree-nonheap-object on a vector's own deallocation, -Wmaybe-uninitialized on a string only
# read where it was set, -Wnonnull on a memcpy into a buffer that the only callers of that
# branch pass. The same code is compiled with these warnings on, as errors, in the -O2 and the
# sanitizer builds, so only this configuration leaves them out; they are off when compiling
# and when the link-time optimiser compiles again, where KS_WERROR makes its warnings errors too.
if((KS_PGO STREQUAL "use" OR KS_LTO) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ks_deployed_no_warnings -Wno-restrict -Wno-stringop-overread -Wno-stringop-overflow
      -Wno-free-nonheap-object -Wno-maybe-uninitialized -Wno-nonnull)
  add_compile_options(${ks_deployed_no_warnings})
  add_link_options(${ks_deployed_no_warnings})
  if(KS_WERROR)
    add_link_options(-Werror)
  endif()
endif()
