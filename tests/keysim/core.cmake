# The virtual key alone: APDU exchanges through the bulk-only framing, checked with OpenSSL.
vokt_test(keysim_core_test
  SOURCES
    key_channel_test.cpp
    key_commands_test.cpp
    key_framing_test.cpp
    key_pin_test.cpp
    key_sign_test.cpp
  LIBS vokt_keysim_core OpenSSL::Crypto
  LABELS unit threads)
