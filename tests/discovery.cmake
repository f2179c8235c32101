# Scanner discovery and the "Scanner Search" window. Every test that
# searches runs in a network namespace of its own (NETNS), so no query ever
# reaches a real network.
quillet_gtest(test_mdns SOURCES test_mdns.cpp LIBS ${QUILLET_CORE_LIBS} NETNS TIMEOUT 200)
quillet_gtest(test_mdns_setup SOURCES test_mdns_setup.cpp LIBS ${QUILLET_CORE_LIBS} NETNS)
quillet_gtest(test_mdns_avahi SOURCES test_mdns_avahi.cpp LIBS ${QUILLET_CORE_LIBS} NETNS TIMEOUT 240)
