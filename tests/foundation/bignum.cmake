vokt_test(bignum_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bignum_test.cpp
  LIBS vokt_bignum OpenSSL::Crypto)
vokt_test(rsa_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsa_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rsa_reference.cpp
  LIBS vokt_bignum OpenSSL::Crypto)
