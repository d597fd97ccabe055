# tr_library(<target> DEPS <libs...>): one static library per libs/ folder.
# Sources are src/**/*.cpp, public headers include/, tests tests/*_test.cpp
# (one test executable per file, discovered by CTest).
function(tr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

function(tr_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                          PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    tr_warnings(${target})
  else()
    # A library whose sources are still to come.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(TR_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    foreach(test_src IN LISTS tests)
      get_filename_component(test_name "${test_src}" NAME_WE)
      set(test_target "${target}_${test_name}")
      add_executable(${test_target} "${test_src}")
      target_include_directories(${test_target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                        "${CMAKE_SOURCE_DIR}/tests/support")
      target_link_libraries(${test_target} PRIVATE ${target} tr_test_support ${ARG_TEST_DEPS}
                                                   GTest::gtest GTest::gmock GTest::gtest_main)
      tr_warnings(${test_target})
      set_target_properties(${test_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
      gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "TR_BIN_DIR=${TR_BIN_DIR};TR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endforeach()
  endif()
endfunction()
