# hux_package(NAME SOURCES ... DEPS ... TESTS ... ISOLATED_TESTS ...)
#   Builds the static library hux_NAME from SOURCES, linked to DEPS.
#   TESTS become NAME_test, one ctest entry per test case.
#   ISOLATED_TESTS become NAME_isolated_test, whose cases run in a PID
#   namespace of their own (they reap with wait4(-1) or signal groups).
#   TEST_DEPS are linked to the test executables only. Test sources may
#   include the shared test helpers as "support/<name>.h".
function(hux_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;ISOLATED_TESTS;TEST_DEPS" ${ARGN})
  add_library(hux_${name} STATIC ${P_SOURCES})
  target_include_directories(hux_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(hux_${name} PUBLIC ${P_DEPS} Threads::Threads)
  if(P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_test PRIVATE hux_${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120
                         ENVIRONMENT "HUX_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
  endif()
  if(P_ISOLATED_TESTS)
    add_executable(${name}_isolated_test ${P_ISOLATED_TESTS})
    target_include_directories(${name}_isolated_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_isolated_test PRIVATE hux_${name} ${P_TEST_DEPS} hux_testing_isolated GTest::gmock)
    gtest_discover_tests(${name}_isolated_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120
                         ENVIRONMENT "HUX_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# hux_glob_package(NAME DEPS ... [TEST_DEPS ...] [EXCLUDE_TESTS regex ...])
#   hux_package for a package directory laid out the usual way: every *.cc
#   of the calling directory is a source, every *_test.cc a test and every
#   *_isolated_test.cc an isolated test. EXCLUDE_TESTS drops the test files
#   matching a regex from NAME_test, for tests the package builds itself.
#   The globs are re-checked at build time, so adding a file never needs a
#   manual configure.
function(hux_glob_package name)
  cmake_parse_arguments(G "" "" "DEPS;TEST_DEPS;EXCLUDE_TESTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  list(FILTER tests EXCLUDE REGEX "_isolated_test\\.cc$")
  foreach(re IN LISTS G_EXCLUDE_TESTS)
    list(FILTER tests EXCLUDE REGEX "${re}")
  endforeach()
  file(GLOB isolated CONFIGURE_DEPENDS ${dir}/*_isolated_test.cc)
  hux_package(${name} SOURCES ${srcs} DEPS ${G_DEPS} TESTS ${tests} ISOLATED_TESTS ${isolated}
              TEST_DEPS ${G_TEST_DEPS})
endfunction()
