# Bad input along the key path: the monitor's bulk-only exchange, the secure channel's responses and
# the key commands' replies.
vokt_fuzzer(fuzz_bulk_only SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bulk_only.cpp LIBS vokt_monitor_usb)
# The port client is replaced inside the fuzzer (its VK_Pcsc_* functions), so the archive's own
# client is never linked.
vokt_fuzzer(fuzz_secure_channel SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_secure_channel.cpp
            LIBS vokt_keyaccess_channel mbedcrypto)
vokt_fuzzer(fuzz_key_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_key_replies.cpp LIBS vokt_keyaccess)
