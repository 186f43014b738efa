if(NOT VELMOT_BUILD_TESTS)
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)

# velmot_add_gtest(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS unit])
# One executable per module; each TEST() becomes its own CTest case.
function(velmot_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  velmot_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# velmot_add_python_test(NAME name SCRIPT file.py [ARGS ...] [LABELS blackbox] [XVFB] [TIMEOUT s] [ENV K=V ...])
# Runs with Debian's own interpreter, which sees Debian's python3-* packages.
# Built programs are handed over as environment variables (VELMOT_BIN_DIR, ...).
function(velmot_add_python_test)
  cmake_parse_arguments(T "XVFB" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS blackbox)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(cmd ${PYTHON3_DEBIAN} -u ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT} ${T_ARGS})
  if(T_XVFB)
    set(cmd ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${cmd})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELMOT_BIN_DIR=${PROJECT_BINARY_DIR}/bin;VELMOT_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
endfunction()
