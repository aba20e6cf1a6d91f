vokt_test(crypto_tests
  SOURCES sm3_test.cpp sm4_test.cpp des_test.cpp crypto_test.cpp random_test.cpp
  LIBS vokt_crypto OpenSSL::Crypto Threads::Threads
  LABELS unit threads)
