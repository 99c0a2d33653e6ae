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
  # A home of its own, so that what qvn writes into a user's home (its storage directory) stays in the build.
  set(home ${PROJECT_BINARY_DIR}/test-homes/${name})
  file(MAKE_DIRECTORY ${home})
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/loopback-only.sh ${Q_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${Q_TIMEOUT}
    ENVIRONMENT "QVN_BIN=$<TARGET_FILE:qvn>;QVN_SOURCE_ROOT=${PROJECT_SOURCE_DIR};QVN_BINARY_DIR=${PROJECT_BINARY_DIR};HOME=${home}")
endfunction()

# qvn_addon(NAME <Name> SOURCES ... LIBS ... REQUIRES ... [TEST_ONLY]): one addon as an OBJECT library
# qvn_addon_<Name>. Its objects go whole into whatever links it, so the static registrar
# (QVN_REGISTER_ADDON) cannot be dropped the way an unreferenced member of a static archive is.
# A program addon (addons/<Name>/) is linked into qvn and switches with the option QVN_ADDON_<Name>;
# while it has no sources it is not built, and the program reports it as failed to load.
# REQUIRES names the addons it needs at run time (the addon table's requirements); a required addon
# outside the build is reported here, and at run time the addon fails to load.
# TEST_ONLY: a test's stand-in, linked only by the tests that name it.
function(qvn_addon)
  cmake_parse_arguments(Q "TEST_ONLY" "NAME" "SOURCES;LIBS;REQUIRES" ${ARGN})
  if(NOT Q_NAME)
    message(FATAL_ERROR "qvn_addon: NAME is required")
  endif()
  set(target qvn_addon_${Q_NAME})
  if(NOT Q_TEST_ONLY)
    option(QVN_ADDON_${Q_NAME} "Build the ${Q_NAME} addon into qvn" ON)
    if(NOT QVN_ADDON_${Q_NAME})
      message(STATUS "Addon ${Q_NAME}: switched off (QVN_ADDON_${Q_NAME})")
      return()
    endif()
    if(NOT Q_SOURCES)
      message(STATUS "Addon ${Q_NAME}: no sources yet, not built")
      return()
    endif()
  endif()
  add_library(${target} OBJECT ${Q_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC qvn_app ${Q_LIBS})
  set_property(TARGET ${target} PROPERTY QVN_ADDON_REQUIRES "${Q_REQUIRES}")
  if(NOT Q_TEST_ONLY)
    set_property(GLOBAL APPEND PROPERTY QVN_PROGRAM_ADDONS ${target})
    set_property(GLOBAL APPEND PROPERTY QVN_BUILT_ADDONS ${Q_NAME})
    get_property(built GLOBAL PROPERTY QVN_BUILT_ADDONS)
    foreach(required IN LISTS Q_REQUIRES)
      if(NOT required IN_LIST built)
        message(STATUS "Addon ${Q_NAME}: requires ${required}, which is not built before it; "
                       "${Q_NAME} will fail to load")
      endif()
    endforeach()
  endif()
endfunction()
