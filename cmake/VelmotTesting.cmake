# The test certificate for localhost, which only velmot-desktop-test trusts (its build setting
# VELMOT_TEST_EXTRA_TRUSTED_CERT names it). Made whether or not the tests are built, since the
# test build and the start-up benchmark need it too.
set(VELMOT_TEST_TLS_DIR ${PROJECT_BINARY_DIR}/test-tls)
add_custom_command(OUTPUT ${VELMOT_TEST_TLS_DIR}/localhost.crt ${VELMOT_TEST_TLS_DIR}/localhost.key
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMOT_TEST_TLS_DIR}
  COMMAND openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=localhost
    -addext subjectAltName=DNS:localhost -keyout ${VELMOT_TEST_TLS_DIR}/localhost.key
    -out ${VELMOT_TEST_TLS_DIR}/localhost.crt
  COMMENT "Making the test certificate for localhost" VERBATIM)
add_custom_target(velmot_test_tls ALL DEPENDS ${VELMOT_TEST_TLS_DIR}/localhost.crt ${VELMOT_TEST_TLS_DIR}/localhost.key)

if(NOT VELMOT_BUILD_TESTS)
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)

# velmot_label_programs(LABEL target ...): the programs that the tests of LABEL run. Each label
# gets a target `tests-LABEL` that builds them, so a tree that runs only some labels builds only
# what those need: the sanitizer tree builds `tests-unit tests-webview`, not the application,
# the harnesses and the end-to-end programs. A program's own helpers come with it through
# add_dependencies.
function(velmot_label_programs label)
  set_property(GLOBAL APPEND PROPERTY VELMOT_LABEL_PROGRAMS_${label} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VELMOT_PROGRAM_LABELS ${label})
endfunction()
function(_velmot_label_targets)
  get_property(labels GLOBAL PROPERTY VELMOT_PROGRAM_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(programs GLOBAL PROPERTY VELMOT_LABEL_PROGRAMS_${label})
    add_custom_target(tests-${label} DEPENDS ${programs})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _velmot_label_targets)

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
  foreach(label IN LISTS T_LABELS)
    velmot_label_programs(${label} ${T_NAME})
  endforeach()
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
    set(cmd ${PROJECT_SOURCE_DIR}/tests/e2e/with_xvfb.sh ${cmd})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELMOT_BIN_DIR=${PROJECT_BINARY_DIR}/bin;VELMOT_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
endfunction()

# velmot_add_app_test(NAME name SCRIPT file.py [TIMEOUT s] [LABELS e2e] [ENV K=V ...]): a suite
# that starts the real application through the e2e helpers of tests/e2e/velmot_e2e.py. It holds
# the `velmot_app` lock (fixed ports), sees the binaries in VELMOT_BIN_DIR and the test
# certificate in VELMOT_TLS_DIR.
function(velmot_add_app_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS e2e)
  endif()
  velmot_add_python_test(NAME ${T_NAME} SCRIPT ${T_SCRIPT} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
    ENV VELMOT_TLS_DIR=${VELMOT_TEST_TLS_DIR} PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/e2e ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK velmot_app)
endfunction()
