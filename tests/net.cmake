# HTTP transport: the header parser and the chunked decoder on their own; connections and exchanges
# with the scriptable loopback server; the page download and the output
# naming with the real main window's fields and requesters. The network
# tests run in a namespace of their own, so that even a name lookup that
# must fail never leaves the machine.
quillet_gtest(test_net_http SOURCES test_net_http.cpp LIBS ${QUILLET_CORE_LIBS} LABELS net)
quillet_gtest(test_net_chunks SOURCES test_net_chunks.cpp LIBS ${QUILLET_CORE_LIBS} LABELS net)
quillet_gtest(test_net_exchange SOURCES test_net_exchange.cpp LIBS ${QUILLET_CORE_LIBS}
              NETNS LABELS net)
quillet_gtest(test_net_download SOURCES test_net_download.cpp LIBS ${QUILLET_CORE_LIBS}
              NETNS LABELS net)
# The page's ways into its file (copy, splice, TLS in blocks) through one
# table of framings.
quillet_gtest(test_net_page_paths SOURCES test_net_page_paths.cpp LIBS ${QUILLET_CORE_LIBS}
              NETNS LABELS net)
quillet_gtest(test_net_naming SOURCES test_net_naming.cpp LIBS ${QUILLET_CORE_LIBS} LABELS net)
# TLS sessions against OpenSSL peers on loopback, driven as the connection
# handle drives them.
quillet_gtest(test_net_tls SOURCES test_net_tls.cpp LIBS ${QUILLET_CORE_LIBS} LABELS net)
