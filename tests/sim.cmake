# The scanner simulator's own tests: its HTTP and eSCL behaviour and its
# documents, and a real third-party client (sane-airscan) scanning from it.
# Both run in a network namespace of their own (ports 80, 443, 5353).
foreach(test test_sim test_sim_airscan)
  quillet_gtest(${test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp NETNS LABELS sim)
  add_dependencies(${test} quillet-scanner-sim)
endforeach()
