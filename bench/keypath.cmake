# Latency of the key path (client, port, monitor, emulated USB, virtual key) beside a bare
# two-process SEQPACKET ping-pong. Needs the end-to-end support, which comes with the tests.
if(TARGET vokt_e2e_support AND TARGET vokt_keyaccess)
  vokt_bench(keypath_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/keypath_bench.cpp LIBS vokt_keyaccess vokt_e2e_support)
endif()
