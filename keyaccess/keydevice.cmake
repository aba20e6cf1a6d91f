# The key-device facade: result codes, the key's file layout, PIN and signing operations.
vokt_library(vokt_keyaccess keydevice.cpp)
target_link_libraries(vokt_keyaccess PUBLIC vokt_keyaccess_commands vokt_keyaccess_channel vokt_foundation
                                     PRIVATE mbedcrypto)
