# Faults end to end: the real main window's Scan command against scanners
# that misbehave (the simulator, and a scripted peer), each followed by a
# scan that must succeed; full and read-only file systems in mount
# namespaces of the test's own, all in a network namespace of its own.
quillet_gtest(test_faults SOURCES test_faults.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS LABELS faults TIMEOUT 600)
if(TARGET quillet-scanner-sim)
  add_dependencies(test_faults quillet-scanner-sim)
endif()

# The real program killed at random moments around its settings save.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME test_faults_kill
  COMMAND ${QUILLET_RUN_ISOLATED} ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_faults_kill.py
          ${QUILLET_DRAWER})
set_tests_properties(test_faults_kill PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS faults
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")
