vokt_bench(symmetric_bench SOURCES symmetric_bench.cpp LIBS vokt_crypto OpenSSL::Crypto)
vokt_bench(random_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/random_bench.cpp LIBS vokt_crypto)
