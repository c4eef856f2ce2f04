# The fuzz build's flags, read by the top-level CMakeLists.txt before any
# target exists (-DVSPNG_BUILD_FUZZ=ON; CMakePresets.json: fuzz, fuzz-coverage).
#
# VSPNG_FUZZ_MODE chooses them:
#   local     (default) the sanitizers of VSPNG_SANITIZE (address,undefined
#             unless set) for every target, libFuzzer's coverage
#             instrumentation for the filter and the host layer, libFuzzer
#             from clang as the targets' engine;
#   oss       the flags of the hosted fuzzing build: the compiler flags come
#             from $CFLAGS / $CXXFLAGS (sanitizers and coverage included),
#             the engine from VSPNG_FUZZ_ENGINE_LINK ($LIB_FUZZING_ENGINE), and
#             zlib and libpng are linked statically (ISA-L too when a static
#             library of it is found; else the zlib inflater alone);
#   coverage  source coverage (-fprofile-instr-generate -fcoverage-mapping),
#             no sanitizers, libFuzzer as the driver that runs a corpus.
#
# Sets VSPNG_INSTRUMENT_FLAGS (compile flags of the filter and the host
# layer), VSPNG_INSTRUMENT_LINK_FLAGS (link flags of the filter library),
# VSPNG_FUZZ_ROW_CODE_FLAGS (the filter's row and pixel files, see
# filters/png), VSPNG_FUZZ_TARGET_COMPILE_FLAGS and VSPNG_FUZZ_TARGET_LINK_FLAGS
# (the fuzz targets' own).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (CC=clang CXX=clang++, or the fuzz preset)")
endif()

set(VSPNG_FUZZ_MODE "local" CACHE STRING "local, oss or coverage")
set(VSPNG_FUZZ_ENGINE_LINK "-fsanitize=fuzzer" CACHE STRING "The fuzzing engine at link time (oss mode)")
# Only the fuzz targets: the tests, the tool and the benchmarks are other builds.
set(VSPNG_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(VSPNG_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(VSPNG_BUILD_BENCH OFF CACHE BOOL "" FORCE)

set(VSPNG_FUZZ_ROW_CODE_FLAGS -fno-sanitize-coverage=trace-cmp)
if(VSPNG_FUZZ_MODE STREQUAL "local")
  if(NOT VSPNG_SANITIZE)
    set(VSPNG_SANITIZE "address,undefined" CACHE STRING "" FORCE)
  endif()
  set(VSPNG_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link)
  set(VSPNG_FUZZ_TARGET_COMPILE_FLAGS -fsanitize=fuzzer)
  set(VSPNG_FUZZ_TARGET_LINK_FLAGS -fsanitize=fuzzer)
elseif(VSPNG_FUZZ_MODE STREQUAL "oss")
  if(VSPNG_SANITIZE)
    message(FATAL_ERROR "the oss fuzz mode takes its sanitizers from CFLAGS and CXXFLAGS, not VSPNG_SANITIZE")
  endif()
  set(VSPNG_FUZZ_TARGET_COMPILE_FLAGS "")
  separate_arguments(VSPNG_FUZZ_TARGET_LINK_FLAGS UNIX_COMMAND "${VSPNG_FUZZ_ENGINE_LINK}")
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  # The runner images hold no libpng: the static library, with what it needs.
  find_package(ZLIB REQUIRED)
  find_library(LIBPNG_STATIC_LIBRARY NAMES libpng16.a REQUIRED)
  find_path(LIBPNG_INCLUDE_DIR NAMES png.h PATH_SUFFIXES libpng16 REQUIRED)
  add_library(PkgConfig::LIBPNG STATIC IMPORTED)
  set_target_properties(PkgConfig::LIBPNG PROPERTIES IMPORTED_LOCATION ${LIBPNG_STATIC_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${LIBPNG_INCLUDE_DIR}
                        INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;m")
  find_library(ISAL_STATIC_LIBRARY NAMES libisal.a)
  if(ISAL_STATIC_LIBRARY AND VSPNG_WITH_ISAL)
    find_path(ISAL_INCLUDE_DIR NAMES isa-l/igzip_lib.h isa-l.h igzip_lib.h)
    add_library(PkgConfig::ISAL STATIC IMPORTED)
    set_target_properties(PkgConfig::ISAL PROPERTIES IMPORTED_LOCATION ${ISAL_STATIC_LIBRARY}
                          INTERFACE_INCLUDE_DIRECTORIES ${ISAL_INCLUDE_DIR})
    set(ISAL_FOUND TRUE)
  endif()
elseif(VSPNG_FUZZ_MODE STREQUAL "coverage")
  if(VSPNG_SANITIZE)
    message(FATAL_ERROR "the coverage fuzz mode runs without sanitizers")
  endif()
  set(VSPNG_FUZZ_ROW_CODE_FLAGS "")
  set(VSPNG_INSTRUMENT_FLAGS -fprofile-instr-generate -fcoverage-mapping)
  set(VSPNG_INSTRUMENT_LINK_FLAGS -fprofile-instr-generate)
  set(VSPNG_FUZZ_TARGET_COMPILE_FLAGS -fprofile-instr-generate -fcoverage-mapping)
  set(VSPNG_FUZZ_TARGET_LINK_FLAGS -fsanitize=fuzzer -fprofile-instr-generate)
else()
  message(FATAL_ERROR "VSPNG_FUZZ_MODE is local, oss or coverage, not ${VSPNG_FUZZ_MODE}")
endif()
