# The main window's commands: in-process on the offscreen toolkit, against
# the scanner simulator on fixed ports in a namespace of the test's own.
quillet_gtest(test_commands SOURCES test_commands.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS TIMEOUT 300)
if(TARGET quillet-scanner-sim)
  add_dependencies(test_commands quillet-scanner-sim)
endif()
