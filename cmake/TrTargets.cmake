# tr_library(<target> SOURCES <src/...> PUBLIC_DEPS <libs...> PRIVATE_DEPS <libs...>
#            TESTS <tests/..._test.cpp> TEST_DEPS <libs...>)
# One static library per libs/ folder, public headers in include/. Its tests
# make one executable, <target>_tests; CTest runs each test case in a process
# of its own.
# A unity build (the ci preset) includes sources into one another, where GCC takes a type of
# an anonymous namespace in a class of the including file for one shared by headers.
function(tr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${TR_WERROR}>:-Werror>
                                           $<$<BOOL:${CMAKE_UNITY_BUILD}>:-Wno-subobject-linkage>)
endfunction()

# Code that tests or measures the program rather than being it; the ci preset
# builds it unoptimised (TR_TEST_COMPILE_OPTIONS), still with the sanitizers.
function(tr_test_code target)
  target_compile_options(${target} PRIVATE ${TR_TEST_COMPILE_OPTIONS})
  tr_warnings(${target})
endfunction()

# The heavy outside headers most files of a library use, parsed once per target.
set(TR_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h>)
set(TR_TEST_PCH_HEADERS ${TR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# tr_test_executable(<target> SOURCES <files...> DEPS <libs...>)
function(tr_test_executable target)
  # RESOURCE_LOCK: tests that must not run at the same time as others holding the same lock.
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tr_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE ${TR_TEST_PCH_HEADERS})
  tr_test_code(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ${lock} ENVIRONMENT "TR_BIN_DIR=${TR_BIN_DIR};TR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(tr_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_precompile_headers(${target} PRIVATE ${TR_PCH_HEADERS})
  tr_warnings(${target})
  if(TR_BUILD_TESTS AND ARG_TESTS)
    # The tests see the library's own headers, so they build with its private dependencies too.
    tr_test_executable(${target}_tests SOURCES ${ARG_TESTS} DEPS ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
    target_include_directories(${target}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
endfunction()
