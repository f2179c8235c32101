# HTTPS scanners: the program's exchanges against the scanner simulator
# speaking real TLS on port 443, plain servers and silent listeners there,
# in a network namespace of the test's own.
quillet_gtest(test_tls_scanner SOURCES test_tls_scanner.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS LABELS net escl TIMEOUT 600)
if(TARGET quillet-scanner-sim)
  add_dependencies(test_tls_scanner quillet-scanner-sim)
endif()

# The same end to end: the real program under Xvfb, driven through real
# input and the accessibility interface, adding and scanning from a typed
# https:// URL and a typed address with a port, and from an old settings
# file's scanner on port 443.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME test_e2e_tls
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_tls.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_tls PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")
