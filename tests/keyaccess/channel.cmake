# The key lock, the port client and the secure channel.
vokt_test(lock_tests SOURCES lock_test.cpp LIBS vokt_keyaccess_channel)
vokt_test(portclient_tests SOURCES portclient_test.cpp LIBS vokt_keyaccess_channel)
vokt_test(channel_tests SOURCES channel_test.cpp LIBS vokt_keyaccess_channel vokt_keysim_core OpenSSL::Crypto)
