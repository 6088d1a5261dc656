# kavira_add_test(<name> SOURCES ... [LIBS ...] [LABELS unit|integration ...] [TIMEOUT s])
# One Qt Test executable registered with CTest. Tests run offscreen, with their
# own defaults folder, and find the test certificate authority through
# KAVIRA_TEST_CERTS_DIR.
function(kavira_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  # Tests see the whole tree: their support code lives under tests/.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KAVIRA_TEST_CERTS_DIR="${KAVIRA_TEST_CERTS_DIR}"
    KAVIRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.config;XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.data;KAVIRA_EXTRA_CA=${KAVIRA_TEST_CERTS_DIR}/ca.pem;KAVIRA_AUDIO=test;KAVIRA_ICE=loopback")
endfunction()
