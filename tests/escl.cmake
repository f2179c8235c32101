# eSCL client: element reader, request texts, and the exchanges with the
# project's scanner simulator on ports 80 and 443 in a namespace of their own.
quillet_gtest(test_escl_xml SOURCES test_escl_xml.cpp LIBS ${QUILLET_CORE_LIBS} LABELS escl)
quillet_gtest(test_escl_requests SOURCES test_escl_requests.cpp LIBS ${QUILLET_CORE_LIBS} LABELS escl)

# The exchanges need ports 80 and 443 and the simulator.
set(QUILLET_ESCL_SIM_TESTS test_escl_status test_escl_scan)
quillet_gtest(test_escl_status SOURCES test_escl_status.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS LABELS escl)
quillet_gtest(test_escl_scan SOURCES test_escl_scan.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS LABELS escl TIMEOUT 600)
if(TARGET quillet-scanner-sim)
  foreach(t ${QUILLET_ESCL_SIM_TESTS})
    add_dependencies(${t} quillet-scanner-sim)
  endforeach()
endif()

# The part of the page a job scans, and what a preview asks for.
quillet_gtest(test_escl_areas SOURCES test_escl_areas.cpp LIBS ${QUILLET_CORE_LIBS} LABELS escl)

# The job's dialect: pure functions, no scanner needed.
quillet_gtest(test_escl_dialect SOURCES test_escl_dialect.cpp LIBS ${QUILLET_CORE_LIBS} LABELS escl)
