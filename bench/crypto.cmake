vokt_bench(symmetric_bench SOURCES symmetric_bench.cpp LIBS vokt_crypto OpenSSL::Crypto)
