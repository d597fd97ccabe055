# tr_library(<target> SOURCES <src/...> PUBLIC_DEPS <libs...> PRIVATE_DEPS <libs...>
#            TESTS <tests/..._test.cpp> TEST_DEPS <libs...> [NO_PCH])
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

# The heavy outside headers most files use, parsed once for all the libraries (tr_pch) and once for all
# the tests (tr_test_pch), whose targets reuse them: under the sanitizers each is about 150 MB, once per
# target before. The reusing targets are built with the same options; where one is not, -Winvalid-pch
# with -Werror stops the build rather than quietly parsing the headers again.
set(TR_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h>)
set(TR_TEST_PCH_HEADERS ${TR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
file(WRITE "${CMAKE_BINARY_DIR}/tr_pch.cpp" "// The shared precompiled headers' own source: empty.\n")
add_library(tr_pch OBJECT "${CMAKE_BINARY_DIR}/tr_pch.cpp")
target_link_libraries(tr_pch PRIVATE tr_fmt nlohmann_json::nlohmann_json)
target_precompile_headers(tr_pch PRIVATE ${TR_PCH_HEADERS})
tr_warnings(tr_pch)
if(TR_BUILD_TESTS)
  add_library(tr_test_pch OBJECT "${CMAKE_BINARY_DIR}/tr_pch.cpp")
  target_link_libraries(tr_test_pch PRIVATE tr_fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(tr_test_pch PRIVATE ${TR_TEST_PCH_HEADERS})
  tr_test_code(tr_test_pch)
endif()

# CTest runs more tests at once than there are processors (scripts/test gives it four slots a
# processor), since most of them wait rather than compute. A test that keeps a processor busy, or
# starts a desktop or a browser, takes more slots of the pool:
#   tr_test_slots(<test target> <slots> <gtest filter>)
# for the cases of the target that the filter (positive patterns only) matches, for example
# "Reference.*:RerankModel.*", or "*" for all; a case takes the slots of the first group that matches
# it, and one slot when none does. COST <n> starts them before the cases of a lower cost (the default is
# ten a slot): a long case that mostly waits is best begun among the first.
function(tr_test_slots target slots filter)
  cmake_parse_arguments(ARG "" "COST" "" ${ARGN})
  if(NOT ARG_COST)
    math(EXPR ARG_COST "${slots} * 10")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY TR_TEST_SLOTS "${slots}|${filter}|${ARG_COST}")
endfunction()

# Registers a test executable's cases with CTest once the directory's CMakeLists.txt is read, so that
# tr_test_slots after the target's definition is seen.
function(_tr_discover_tests target)
  set(lock ${ARGN})
  # One variable only: gtest_discover_tests splits a list value into properties of their own. The tests find
  # the source tree through the support library, which is built with its path.
  set(properties ENVIRONMENT "TR_BIN_DIR=${TR_BIN_DIR}")
  if(lock)
    list(APPEND properties RESOURCE_LOCK ${lock})
  endif()
  get_property(groups TARGET ${target} PROPERTY TR_TEST_SLOTS)
  # Each group leaves out the cases of the groups before it, and the last call takes what no group took.
  set(taken "")
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" group "${group}")
    list(GET group 0 slots)
    list(GET group 1 filter)
    list(GET group 2 cost)
    set(expression "${filter}")
    if(taken)
      string(APPEND expression "-${taken}")
    endif()
    # Heavier cases tend to be the long ones: they start first (CTest runs higher COST first), so that the last
    # to finish are short ones.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${expression}"
                         PROPERTIES ${properties} PROCESSORS ${slots} COST ${cost})
    if(filter STREQUAL "*")
      return()
    endif()
    if(taken)
      string(APPEND taken ":")
    endif()
    string(APPEND taken "${filter}")
  endforeach()
  if(taken)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${taken}" PROPERTIES ${properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

# tr_test_executable(<target> SOURCES <files...> DEPS <libs...>)
function(tr_test_executable target)
  # RESOURCE_LOCK: tests that must not run at the same time as others holding the same lock.
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tr_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM tr_test_pch)
  tr_test_code(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  add_dependencies(${target} tr_test_models)
  # A deferred call reads its arguments when it runs: they are written in here.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tr_discover_tests [[${target}]] ${ARG_RESOURCE_LOCK})")
endfunction()

function(tr_library target)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM tr_pch)
  endif()
  tr_warnings(${target})
  if(TR_BUILD_TESTS AND ARG_TESTS)
    # The tests see the library's own headers, so they build with its private dependencies too.
    tr_test_executable(${target}_tests SOURCES ${ARG_TESTS} DEPS ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
    target_include_directories(${target}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
endfunction()
