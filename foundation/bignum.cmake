vokt_library(vokt_bignum bignum.cpp rsa.cpp)
target_link_libraries(vokt_bignum PUBLIC vokt_bytes vokt_crypto)
