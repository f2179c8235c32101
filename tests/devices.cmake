# Real devices' ways end to end: the real program under Xvfb, driven through
# real input and the accessibility interface, against scanner simulators
# that each play one behaviour of the field (found by a search over HTTPS
# and at another port and root; chunked XML, keep-alive, 100 Continue, the
# job dialect), all in one network namespace of the test's own.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME test_e2e_devices
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_devices.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_devices PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# More devices' ways through the window: HP's office MFPs, redirects to
# HTTPS, the feeder's state, warm-up, a later page asked too soon, a 201 cut
# after its header, capabilities as devices write them, eSCL 1.0.
add_test(NAME test_e2e_more_devices
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_more_devices.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_more_devices PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")
