vokt_bench(rsa_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsa_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/rsa_bench_openssl.cpp
  LIBS vokt_bignum mbedcrypto OpenSSL::Crypto)
