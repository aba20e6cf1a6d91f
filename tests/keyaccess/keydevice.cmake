# The key-device facade: unit tests against a scripted key.
vokt_test(keydevice_tests SOURCES keydevice_test.cpp LIBS vokt_keyaccess)

# The facade end to end: this process as the client, the real monitor and the virtual key as their own.
if(TARGET vokt_e2e_support)
  vokt_test(keydevice_e2e_tests SOURCES keydevice_e2e_test.cpp
            LIBS vokt_keyaccess vokt_e2e_support vokt_openssl_checks vokt_asn1 OpenSSL::Crypto Threads::Threads LABELS e2e)
endif()
