# twp_folder(<library> [DEPS <targets>...] [TEST_PROPERTIES <property> <value>...])
#
# Every folder builds one library from its *.cpp files and one test program from
# its *_test.cpp files (unit tests sit beside the code they test). Files ending in
# _main.cpp, _bench.cpp, _fuzz.cpp or _tztest.cpp are left for the folder's own
# CMakeLists to use. Tests are registered one by one with CTest at test time;
# TEST_PROPERTIES are set on each of them (e.g. RESOURCE_LOCK for tests that
# share a fixed port).
function(twp_folder lib)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_(main|bench|fuzz|tztest)\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(TWP_BUILD_TESTS AND test_sources)
    add_executable(${lib}_tests ${test_sources})
    target_link_libraries(${lib}_tests PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${lib}_tests PRIVATE
      TWP_VECTORS_DIR="${TWP_VECTORS_DIR}"
      TWP_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(ARG_TEST_PROPERTIES)
      gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES ${ARG_TEST_PROPERTIES})
    else()
      gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
