# HTTPS scanners: the program's exchanges against the scanner simulator
# speaking real TLS on port 443, plain servers and silent listeners there,
# in a network namespace of the test's own.
quillet_gtest(test_tls_scanner SOURCES test_tls_scanner.cpp test_escl_sim.cpp
              LIBS ${QUILLET_CORE_LIBS} NETNS LABELS net escl TIMEOUT 600)
if(TARGET quillet-scanner-sim)
  add_dependencies(test_tls_scanner quillet-scanner-sim)
endif()
