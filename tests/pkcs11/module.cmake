# The PKCS#11 module's code in this process, against the virtual key behind a fake monitor, with
# scripted windows; OpenSSL checks certificates and signatures.
vokt_test(p11_module_tests SOURCES p11_module_test.cpp p11_sign_test.cpp p11_openssl.cpp
          LIBS vokt_p11_core vokt_p11_nodialogs vokt_keysim_core vokt_platform OpenSSL::Crypto Threads::Threads)
