# hux_package(NAME SOURCES ... DEPS ... TESTS ... ISOLATED_TESTS ...)
#   Builds the static library hux_NAME from SOURCES, linked to DEPS.
#   TESTS become NAME_test, one ctest entry per test case.
#   ISOLATED_TESTS become NAME_isolated_test, whose cases run in a PID
#   namespace of their own (they reap with wait4(-1) or signal groups).
function(hux_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;ISOLATED_TESTS;TEST_DEPS" ${ARGN})
  add_library(hux_${name} STATIC ${P_SOURCES})
  target_include_directories(hux_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(hux_${name} PUBLIC ${P_DEPS} Threads::Threads)
  if(P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE hux_${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120
                         ENVIRONMENT "HUX_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
  endif()
  if(P_ISOLATED_TESTS)
    add_executable(${name}_isolated_test ${P_ISOLATED_TESTS})
    target_link_libraries(${name}_isolated_test PRIVATE hux_${name} ${P_TEST_DEPS} hux_testing_isolated GTest::gmock)
    gtest_discover_tests(${name}_isolated_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120
                         ENVIRONMENT "HUX_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
