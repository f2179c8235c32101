# Scanner discovery and the "Scanner Search" window. Every test that
# searches runs in a network namespace of its own (NETNS), so no query ever
# reaches a real network.
# The search table against crafted datagrams, and the address field's
# text, row texts and safe names: no network.
quillet_gtest(test_mdns_parse SOURCES test_mdns_parse.cpp LIBS ${QUILLET_CORE_LIBS})
quillet_gtest(test_reqwin_address SOURCES test_reqwin_address.cpp LIBS ${QUILLET_CORE_LIBS})
quillet_gtest(test_mdns SOURCES test_mdns.cpp LIBS ${QUILLET_CORE_LIBS} NETNS TIMEOUT 200)
quillet_gtest(test_mdns_setup SOURCES test_mdns_setup.cpp LIBS ${QUILLET_CORE_LIBS} NETNS)
quillet_gtest(test_mdns_avahi SOURCES test_mdns_avahi.cpp LIBS ${QUILLET_CORE_LIBS} NETNS TIMEOUT 240)

# The window's tests identify addresses with the scanner simulator on port
# 80 in the test's own namespace; the listen's tests hear it announce itself.
set(QUILLET_REQWIN_TESTS test_reqwin test_reqwin_identify test_mdns)
quillet_gtest(test_reqwin SOURCES test_reqwin.cpp LIBS ${QUILLET_CORE_LIBS} NETNS)
# Identifications in the window: abandoned by its close button, Escape and
# Ctrl-C, and a bare address on ports 80 and 443 at once, with scripted
# peers and the simulator speaking TLS on 443.
quillet_gtest(test_reqwin_identify SOURCES test_reqwin_identify.cpp LIBS ${QUILLET_CORE_LIBS} NETNS)
# The break signals, each in a binary of its own (SIGTERM stays pending).
quillet_gtest(test_reqwin_break SOURCES test_reqwin_break.cpp LIBS ${QUILLET_CORE_LIBS} NETNS)
quillet_gtest(test_reqwin_term SOURCES test_reqwin_term.cpp LIBS ${QUILLET_CORE_LIBS} NETNS)
if(TARGET quillet-scanner-sim)
  foreach(t ${QUILLET_REQWIN_TESTS})
    add_dependencies(${t} quillet-scanner-sim)
  endforeach()
endif()

# About a minute: run alone with `ctest -L slow`.
quillet_gtest(test_mdns_slow SOURCES test_mdns_slow.cpp LIBS ${QUILLET_CORE_LIBS} NETNS LABELS slow TIMEOUT 180)
