# qvn_library(NAME SOURCES ... LIBS ...): a static library of the listed sources (relative to the
# calling folder), with the repository root on its include path.
function(qvn_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Q_LIBS})
endfunction()

# qvn_unit_tests(NAME SOURCES ... LIBS ...): one GoogleTest binary, each test a CTest case labelled "unit".
function(qvn_unit_tests name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QVN_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
                                             QVN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# qvn_integration_test(NAME COMMAND ...): a test against real binaries and peers, labelled "integration".
# It runs in a network namespace with only loopback where the system allows one, so that nothing a
# test starts (a WebRTC peer gathering candidates, a STUN lookup) can reach beyond this machine.
function(qvn_integration_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/loopback-only.sh ${Q_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${Q_TIMEOUT}
    ENVIRONMENT "QVN_BIN=$<TARGET_FILE:qvn>;QVN_SOURCE_ROOT=${PROJECT_SOURCE_DIR};QVN_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
