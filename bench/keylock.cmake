# The key lock beside the System V semaphore it replaced: a take's cost, a hand-over's latency.
vokt_bench(keylock_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/keylock_bench.cpp LIBS vokt_keylock)
