# Stability: 200 scans in a row in one run against the scanner simulator,
# the open descriptors compared and the resident memory printed; in the
# normal build the same binary also runs a few scans under valgrind's
# memcheck (no invalid access, no definite leak outside Qt and the system
# libraries, see valgrind.supp).
quillet_gtest(test_stability SOURCES test_stability.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS LABELS stability TIMEOUT 900)
if(TARGET quillet-scanner-sim)
  add_dependencies(test_stability quillet-scanner-sim)
endif()

find_program(VALGRIND valgrind)
if(VALGRIND AND NOT QUILLET_SANITIZE)
  add_test(NAME test_stability_memcheck
    COMMAND ${QUILLET_RUN_ISOLATED} --netns ${VALGRIND} --tool=memcheck --error-exitcode=1
            --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
            --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp --num-callers=40
            $<TARGET_FILE:test_stability>)
  set_tests_properties(test_stability_memcheck PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
    LABELS stability ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUILLET_STABILITY_SCANS=5")
endif()
