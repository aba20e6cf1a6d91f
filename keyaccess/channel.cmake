# The key lock's take (the monitor makes the file).
vokt_library(vokt_keylock keylock.cpp)
target_link_libraries(vokt_keylock PUBLIC vokt_platform)
# The monitor's port client, the device session and the secure channel.
vokt_library(vokt_keyaccess_channel portclient.cpp devicesession.cpp securechannel.cpp)
target_link_libraries(vokt_keyaccess_channel PUBLIC vokt_keylock vokt_bytes vokt_crypto vokt_bignum vokt_platform
                                             vokt_portprotocol)
