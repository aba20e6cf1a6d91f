# Client CPU per APDU through the secure channel beside the same APDU sent plain; runs the monitor
# and the virtual key through the end-to-end support, which comes with the tests.
if(TARGET vokt_e2e_support AND TARGET vokt_keyaccess)
  vokt_bench(channel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_bench.cpp LIBS vokt_keyaccess vokt_e2e_support)
endif()
