# The layering: the core and the command line include nothing of ui/ or
# app/ and no Qt header; Qt only in ui/, the simulator and the tests.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME test_layering
  COMMAND ${SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-layering ${CMAKE_SOURCE_DIR})
