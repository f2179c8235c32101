# The application core: settings file, event loop, start-up and shutdown of
# the real program.
quillet_gtest(test_settings SOURCES test_settings.cpp LIBS ${QUILLET_CORE_LIBS})
quillet_gtest(test_main_loop SOURCES test_main_loop.cpp LIBS ${QUILLET_CORE_LIBS})
quillet_gtest(test_gui SOURCES test_gui.cpp LIBS ${QUILLET_CORE_LIBS})

# The system interpreter: the accessibility bindings are a Debian package.
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# The real program, started from a private copy of its drawer.
foreach(script test_program test_window_x11 test_ending)
  add_test(NAME ${script}
    COMMAND ${QUILLET_RUN_ISOLATED} ${SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${script}.py
            ${QUILLET_DRAWER} ${CMAKE_BINARY_DIR})
  set_tests_properties(${script} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUILLET_LSAN_SUPP}:print_suppressions=0;PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The program paths without XDG_RUNTIME_DIR, in a private /tmp.
quillet_gtest(test_paths SOURCES test_paths.cpp LIBS quillet_platform)
