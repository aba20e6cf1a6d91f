# The key lock, the port client and the secure channel.
vokt_test(lock_tests SOURCES lock_test.cpp LIBS vokt_keyaccess_channel LABELS unit threads)
vokt_test(portclient_tests SOURCES portclient_test.cpp LIBS vokt_keyaccess_channel LABELS unit threads)
vokt_test(channel_tests SOURCES channel_test.cpp LIBS vokt_keyaccess_channel vokt_keysim_core OpenSSL::Crypto
  LABELS unit threads)

# A second client process and the tests against the real monitor and the virtual key.
add_executable(vokt_channel_client channel_client.cpp)
target_link_libraries(vokt_channel_client PRIVATE vokt_keyaccess_channel)
target_include_directories(vokt_channel_client PRIVATE ${PROJECT_SOURCE_DIR})
vokt_warnings(vokt_channel_client)
if(TARGET vokt_e2e_support)
  vokt_test(channel_e2e_tests SOURCES channel_e2e_test.cpp LIBS vokt_e2e_support vokt_keyaccess_channel LABELS e2e)
  target_compile_definitions(channel_e2e_tests PRIVATE VOKT_CHANNEL_CLIENT="$<TARGET_FILE:vokt_channel_client>")
  add_dependencies(channel_e2e_tests vokt_channel_client)
endif()
