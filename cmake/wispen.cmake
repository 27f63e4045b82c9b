# Build helpers shared by every source folder: warnings, the AVX2/FMA flag set, sanitizers,
# the Python extension modules and the C++ test binaries.

# ccache may reuse objects built with a precompiled header only when it is told to ignore the
# header's timestamps and the __DATE__/__TIME__ macros (which no project code uses).
find_program(WISPEN_CCACHE ccache)
if(WISPEN_CCACHE)
  set(WISPEN_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${WISPEN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${WISPEN_CCACHE_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${WISPEN_CCACHE_LAUNCHER})
endif()

# The sanitizer builds carry line tables only (-g1): their reports name functions, files and
# lines, and the full debug information of the optimised vector kernels would cost a third of
# their compile time.
#
# Undefined behaviour ends the program at the first finding. The one exception is a target that
# wraps third-party code with known findings (the audio decoders' signed overflows): it makes
# just those checks recoverable, so that the suppression file can name them; the tests also
# run with UBSAN_OPTIONS starting with halt_on_error=1 (see wispen_add_cpp_test).
#
# Most code of the AddressSanitizer build is not optimised: compiling it with -O1 takes twice as
# long, and what its tests run there (kernel texts, tables, drivers on the stand-ins) is quick
# either way. The engine's libraries, whose tests run real transforms, ask for -O1 through
# wispen_sanitized_speed.
#
# The engine's kernels are long unrolled functions of vector locals. Three checks there cost
# half of their compile time and guard against little: the scope of every local (no kernel
# keeps a pointer to one), the object-size check (the bounds that AddressSanitizer checks on
# every load and store anyway) and pointer wrap-around (the kernels' offsets are far from the
# ends of the address space). Every load and store is still checked against heap, stack and
# global bounds, and every other undefined behaviour still ends the run.
#
# Code that must know it runs under a sanitizer tests WISPEN_ADDRESS_SANITIZER or
# WISPEN_THREAD_SANITIZER: GCC and clang name the sanitizers differently in their own macros.
#
# The build uses clang, whose unoptimised sanitized code compiles in two thirds of GCC's time.
# Clang's check of the function type at indirect calls is left out, as GCC has none: the GPU
# libraries' stand-ins are reached through the modules' own declarations of the C entry points,
# whose opaque handle types differ by name from the stand-ins' own, and the check would give
# the 512-bit kernel objects shared type descriptors of their vector function types.
if(WISPEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1 -O0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
  add_compile_definitions(WISPEN_ADDRESS_SANITIZER=1)
  add_link_options(-fsanitize=address,undefined)
endif()
function(wispen_sanitized_speed target)
  if(WISPEN_SANITIZE)
    target_compile_options(${target} PRIVATE -O1 -fno-sanitize-address-use-after-scope
                                             -fno-sanitize=object-size,pointer-overflow)
  endif()
endfunction()

# ThreadSanitizer build of the C++ tests: the worker pool, plan caches, registries and the FFI
# statics are reached from many threads at once. It cannot be combined with AddressSanitizer.
if(WISPEN_SANITIZE_THREAD)
  if(WISPEN_SANITIZE)
    message(FATAL_ERROR "WISPEN_SANITIZE and WISPEN_SANITIZE_THREAD exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1 -O1)
  add_compile_definitions(WISPEN_THREAD_SANITIZER=1)
  add_link_options(-fsanitize=thread)
  # The tests' lighter length sweeps, as in the other sanitizer build.
  add_compile_definitions(WISPEN_SANITIZER_BUILD=1)
endif()

# Fuzzing build (clang only): every library is instrumented for libFuzzer's coverage feedback
# and checked by AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets under
# tests/fuzz add libFuzzer's driver when they link. As in the sanitizer build, undefined
# behaviour ends the run, except for the checks a third-party wrapper makes recoverable.
if(WISPEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WISPEN_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(WISPEN_SANITIZE OR WISPEN_SANITIZE_THREAD)
    message(FATAL_ERROR "WISPEN_FUZZ brings its own sanitizers; turn the other sanitizer options off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1 -O1
                      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/tests/fuzz/coverage_ignorelist.txt)
  add_compile_definitions(WISPEN_ADDRESS_SANITIZER=1)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warning set of all project code; external headers are included as SYSTEM and stay quiet.
function(wispen_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(WISPEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Code of this target may use AVX2 and FMA. A module checks the processor before any of it
# runs, so module entry files must not be compiled with these flags.
function(wispen_use_avx2 target)
  target_compile_options(${target} PRIVATE -mavx2 -mfma)
endfunction()

# Headers that most files of `target` include, parsed once per target instead of once per file:
# for the many small files of the generators, drivers and tests, the standard headers (and
# GoogleTest's) cost more than the code itself. Extra headers of the target follow HEADERS.
function(wispen_precompile target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  target_precompile_headers(${target} PRIVATE <algorithm> <cmath> <complex> <cstdint> <functional>
                            <memory> <stdexcept> <string> <string_view> <vector> ${ARG_HEADERS})
endfunction()

# The files of `target` compile in batches of eight per translation unit (a unity build): the
# project and GoogleTest headers that every file of a folder includes are parsed, and their
# inline functions compiled, once per batch instead of once per file, which halves the compile
# time of the tests, the tools and the generators. Files with compile options of their own stay
# apart. The engine's libraries are not built this way: their kernels' inlining, and with it the
# contraction of their arithmetic and so the bits of their results, must not depend on what a
# batch puts beside them.
function(wispen_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# Static library of one source folder.
function(wispen_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  wispen_warnings(${name})
  wispen_unity(${name})
endfunction()

set(WISPEN_PYTHON_OUT ${PROJECT_BINARY_DIR}/python)

macro(wispen_find_python)
  if(NOT TARGET pybind11::module)
    if(NOT WISPEN_PYTHON)
      message(FATAL_ERROR "set WISPEN_PYTHON to the virtual environment's python (make build does)")
    endif()
    set(Python_EXECUTABLE ${WISPEN_PYTHON})
    find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
    execute_process(COMMAND ${WISPEN_PYTHON} -m pybind11 --cmakedir
                    OUTPUT_VARIABLE pybind11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    find_package(pybind11 3 CONFIG REQUIRED)
  endif()
endmacro()

# Python extension module landing in build/python. Skipped in builds without modules
# (the sanitizer build compiles the C++ tests only).
function(wispen_add_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT WISPEN_BUILD_MODULES)
    return()
  endif()
  wispen_find_python()
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # Every binding file pays several seconds for pybind11's headers alone: the module's files
  # compile in batches of one translation unit each.
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${WISPEN_PYTHON_OUT}
                                           UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  wispen_warnings(${name})
endfunction()

# One GoogleTest binary per source folder, run by ctest. A binary whose tests take minutes
# (kernels compiled and run on the CPU executor) is split into SHARDS ctest entries through
# GoogleTest's own sharding, so that ctest -j spreads it over the cores; the shards are named
# <name>, <name>_shard2, ... so that ctest -R <name> still selects all of them.
find_package(GTest REQUIRED)
# Compile settings of test code: `target` is a test binary or an object library of test files.
function(wispen_test_compile_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${target} PRIVATE GTest::gtest)
  wispen_warnings(${target})
  wispen_unity(${target})
  wispen_precompile(${target} HEADERS <gtest/gtest.h> <random>)
  # GCC 12 reports string concatenations inside the precompiled <string> as out-of-bounds copies
  # (a known false positive that the system-header rule hides without a precompiled header); the
  # tests' real bounds are checked at run time by the AddressSanitizer build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
  endif()
  # The code under test keeps the build's optimisation; the test code itself (tables of cases,
  # references, gtest's macros) compiles a third faster at -O1 and runs about as fast.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# A test binary from SOURCES, or from the test files already compiled into the object library
# OBJECTS (so that two binaries can link the same tests against different libraries).
# ENVIRONMENT holds further ENVIRONMENT_MODIFICATION entries of every shard.
function(wispen_add_cpp_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS;OBJECTS" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(ARG_OBJECTS)
    add_executable(${name} $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  else()
    add_executable(${name} ${ARG_SOURCES})
    wispen_test_compile_settings(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    set(test_name ${name})
    if(shard GREATER 1)
      set(test_name ${name}_shard${shard})
    endif()
    add_test(NAME ${test_name} COMMAND ${name})
    set_tests_properties(${test_name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    set(environment ${ARG_ENVIRONMENT})
    if(ARG_SHARDS GREATER 1)
      math(EXPR index "${shard} - 1")
      list(APPEND environment "GTEST_TOTAL_SHARDS=set:${ARG_SHARDS}" "GTEST_SHARD_INDEX=set:${index}")
    endif()
    if(WISPEN_SANITIZE)
      # Options given by the caller (make test-sanitize: print_stacktrace, suppressions) follow.
      list(APPEND environment "UBSAN_OPTIONS=string_prepend:halt_on_error=1:")
    endif()
    if(environment)
      set_tests_properties(${test_name} PROPERTIES ENVIRONMENT_MODIFICATION "${environment}")
    endif()
  endforeach()
endfunction()

# Adds every subfolder of the current source folder that has a CMakeLists.txt.
function(wispen_add_subfolders)
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS entries)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
