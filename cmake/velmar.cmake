# Shared build helpers for every component.

add_compile_options(-Wall -Wextra)
if(VELMAR_WERROR)
  add_compile_options(-Werror)
endif()

if(VELMAR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMAR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMAR_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VELMAR_SANITIZE must be none, address or thread")
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# Python the extension modules are built for and the Python-side tests run by.
set(VELMAR_PYTHON /usr/bin/python3)
set(VELMAR_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)

# Adds each listed folder that has a CMakeLists.txt.
macro(velmar_add_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# velmar_test(NAME SOURCES a_test.cpp ... LIBS lib ...)
# One GoogleTest binary per component library; each test case is a CTest test.
function(velmar_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS cpp)
endfunction()

# velmar_pytest(NAME DIR <tests dir> [DEPENDS targets...])
# Runs pytest on a folder with the built modules and testing/ on the path.
function(velmar_pytest name)
  cmake_parse_arguments(P "" "DIR" "DEPENDS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${VELMAR_PYTHON} -m pytest -q -p no:cacheprovider ${P_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS python
    ENVIRONMENT "PYTHONPATH=${VELMAR_PYTHON_DIR}:${PROJECT_SOURCE_DIR}/testing;VELMAR_BUILD_DIR=${CMAKE_BINARY_DIR};VELMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velmar_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with VELMAR_FUZZ (clang).
function(velmar_fuzzer name)
  if(NOT VELMAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# velmar_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary; not run by CTest.
function(velmar_bench name)
  if(NOT VELMAR_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
