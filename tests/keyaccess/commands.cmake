# APDU builders, PIN blocks and the key commands against a scripted key (OpenSSL deciphers the PIN
# blocks and plays the key's symmetric cipher).
vokt_test(apdu_tests SOURCES apdu_test.cpp LIBS vokt_keyaccess_commands)
vokt_test(apduhelper_tests SOURCES apduhelper_test.cpp LIBS vokt_keyaccess_commands OpenSSL::Crypto)
vokt_test(keycommand_tests SOURCES keycommand_test.cpp LIBS vokt_keyaccess_commands OpenSSL::Crypto)
# The same commands against the virtual key in this process: the key deciphers and acts on them.
vokt_test(keycommand_virtualkey_tests SOURCES keycommand_virtualkey_test.cpp
  LIBS vokt_keyaccess_commands vokt_keysim_core OpenSSL::Crypto)
# And through the real monitor and the virtual key's program, over the secure channel.
if(TARGET vokt_e2e_support)
  vokt_test(keycommand_e2e_tests SOURCES keycommand_e2e_test.cpp
    LIBS vokt_keyaccess_commands vokt_e2e_support OpenSSL::Crypto LABELS e2e)
endif()
