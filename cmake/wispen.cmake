# Build helpers shared by every source folder: warnings, the AVX2/FMA flag set, sanitizers,
# the Python extension modules and the C++ test binaries.

find_program(WISPEN_CCACHE ccache)
if(WISPEN_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${WISPEN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${WISPEN_CCACHE})
endif()

if(WISPEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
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

# Static library of one source folder.
function(wispen_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  wispen_warnings(${name})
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
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${WISPEN_PYTHON_OUT})
  wispen_warnings(${name})
endfunction()

# One GoogleTest binary per source folder, run by ctest.
find_package(GTest REQUIRED)
function(wispen_add_cpp_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  wispen_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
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
