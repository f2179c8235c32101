# The main window's commands: in-process on the offscreen toolkit, against
# the scanner simulator on fixed ports in a namespace of the test's own.
quillet_gtest(test_commands SOURCES test_commands.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS TIMEOUT 300)
if(TARGET quillet-scanner-sim)
  add_dependencies(test_commands quillet-scanner-sim)
endif()

# The whole job end to end: the real program under Xvfb, driven through
# real input and the accessibility interface, against the simulator, all in
# one network namespace of the test's own.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME test_e2e
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# Colour, source and what each scanner offers, through the real window in
# the same way.
add_test(NAME test_e2e_options
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_options.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_options PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# The page view and what the window says it will do, through the real
# window in the same way.
add_test(NAME test_e2e_pages
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_pages.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_pages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# Preview and a scanned area, through the real window in the same way.
add_test(NAME test_e2e_preview
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_preview.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_preview PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# scripts/install into a home directory of the test's own.
add_test(NAME test_install
  COMMAND ${QUILLET_RUN_ISOLATED} ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_install.py
          ${CMAKE_BINARY_DIR})
set_tests_properties(test_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# Every way a scan job can fail, through the real window in the same way:
# one message that says what was kept, the job deleted on the scanner. Root
# (real or in the namespace) also gets small tmpfs mounts of its own.
add_test(NAME test_e2e_endings
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_endings.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_endings PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# Documents through the real window in the same way: one PDF of a scan's
# pages, after a Stop, a kill and a full disk too. Root (real or in the
# namespace) also gets a small tmpfs of its own.
add_test(NAME test_e2e_documents
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_documents.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_documents PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")

# Editing a document's pages through the real window in the same way: every
# edit checked in the rewritten document, a document replaced by someone
# else, "Add to document" over two scans.
add_test(NAME test_e2e_edits
  COMMAND ${QUILLET_RUN_ISOLATED} --netns ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_edits.py
          ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
set_tests_properties(test_e2e_edits PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")
