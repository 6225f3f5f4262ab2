# Shared build helpers for every component.

add_compile_options(-Wall -Wextra)
if(VELMAR_WERROR)
  add_compile_options(-Werror)
endif()

if(VELMAR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis gives false positives on instrumented standard headers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(VELMAR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # TSan does not model atomic_thread_fence (used by Asio); GCC warns about it on every use.
  # Its flow analysis also gives false positives on instrumented standard headers, as under ASan.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan -Wno-maybe-uninitialized)
  endif()
  # Asio's reference counts pair a release decrement with a separate acquire fence,
  # which TSan does not model (false races on executor teardown). Without std::atomic
  # Asio falls back to fully ordered counters. Set for every target: the define changes
  # the layout of Asio's scheduler, so a translation unit built without it breaks the
  # one-definition rule (an io_context::stop() that never reaches run()).
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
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

# velmar_test(NAME SOURCES a_test.cpp ... LIBS lib ... [PROPERTIES key value ...])
# One GoogleTest binary per component library; each test case is a CTest test.
# PROPERTIES go to every test case (e.g. FIXTURES_REQUIRED of a peer started once per run).
function(velmar_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(VELMAR_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/cpp/tsan_suppressions.cpp)
    # The runtime is a shared library: it finds the program's suppressions only when
    # the executable exports them (the definition is also marked visible).
    target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=__tsan_default_suppressions)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS cpp ${T_PROPERTIES})
endfunction()

# velmar_concurrent_test(TARGET [FILTER gtest-filter])
# Marks a test binary (or the tests of it the filter picks) as exercising concurrent
# code: `scripts/test.sh stress` runs it many times pinned to one core, then two.
function(velmar_concurrent_test target)
  cmake_parse_arguments(C "" "FILTER" "" ${ARGN})
  if(NOT C_FILTER)
    set(C_FILTER "*")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/stress/${target}.txt
       CONTENT "$<TARGET_FILE:${target}>\n${C_FILTER}\n")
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
  # A sanitized module needs its runtime (and the C++ library whose throw it
  # intercepts) loaded before the uninstrumented interpreter.
  if(VELMAR_SANITIZE STREQUAL "address" OR VELMAR_SANITIZE STREQUAL "thread")
    string(REPLACE "address" "asan" _runtime "${VELMAR_SANITIZE}")
    string(REPLACE "thread" "tsan" _runtime "${_runtime}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_runtime}.so
                    OUTPUT_VARIABLE _preload OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                    OUTPUT_VARIABLE _cxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "LD_PRELOAD=${_preload} ${_cxx}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()

# velmar_pymodule(NAME SOURCES ... [LIBS ...]): a pybind11 extension module for the
# system Python, written to VELMAR_PYTHON_DIR.
function(velmar_pymodule name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  set(Python_EXECUTABLE ${VELMAR_PYTHON})
  find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(pybind11 CONFIG REQUIRED)
  pybind11_add_module(${name} ${M_SOURCES})
  if(M_LIBS)
    target_link_libraries(${name} PRIVATE ${M_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VELMAR_PYTHON_DIR})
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
