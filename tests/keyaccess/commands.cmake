# APDU builders, PIN blocks and the key commands against a scripted key (OpenSSL deciphers the PIN
# blocks and plays the key's symmetric cipher).
vokt_test(apdu_tests SOURCES apdu_test.cpp LIBS vokt_keyaccess_commands)
vokt_test(apduhelper_tests SOURCES apduhelper_test.cpp LIBS vokt_keyaccess_commands OpenSSL::Crypto)
vokt_test(keycommand_tests SOURCES keycommand_test.cpp LIBS vokt_keyaccess_commands OpenSSL::Crypto)
