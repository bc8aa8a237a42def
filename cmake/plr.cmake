# plr_library(<name> SOURCES ... [DEPS ...])
#   One static library per package, target plr_<name>, headers reached as
#   "<name>/<header>.h" from src/.
function(plr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(plr_${name} STATIC ${ARG_SOURCES})
  target_include_directories(plr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(plr_${name} PUBLIC ${ARG_DEPS})
endfunction()

# plr_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest executable whose cases are each registered with CTest.
function(plr_test name)
  if(NOT PLR_BUILD_TESTS)
    return()
  endif()
  # SERIAL: the cases run with no other test beside them, for those that
  # give a separate program a short time to react.
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} plr_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${PLR_TEST_TIMEOUT} RUN_SERIAL ${serial})
endfunction()
