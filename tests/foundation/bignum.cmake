vokt_test(bignum_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bignum_test.cpp
  LIBS vokt_bignum OpenSSL::Crypto)
