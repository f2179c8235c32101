# The core without a window, and quillet-scan, its command-line face.
# The job, the identification and the search through the caller's
# interfaces, linking the core alone, against the simulator in a namespace
# of the test's own.
set(QUILLET_CORE_ONLY quillet_escl quillet_doc quillet_doc_pdf quillet_discovery quillet_net quillet_store quillet_platform)
quillet_gtest(test_core_job SOURCES test_core_job.cpp LIBS ${QUILLET_CORE_ONLY} CORE NETNS)
add_dependencies(test_core_job quillet-scanner-sim)

# quillet-scan against the simulator: every command and option, the JSON
# lines, each exit code, the signals, and the lock beside the settings
# file held by the real window (offscreen).
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME test_cli
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_cli.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_cli PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")
