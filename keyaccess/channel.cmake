# The key lock (the monitor creates it too).
vokt_library(vokt_keylock keylock.cpp)
# The monitor's port client, the device session and the secure channel.
vokt_library(vokt_keyaccess_channel portclient.cpp devicesession.cpp securechannel.cpp)
target_link_libraries(vokt_keyaccess_channel PUBLIC vokt_keylock vokt_bytes vokt_crypto vokt_bignum vokt_platform
                                             vokt_portprotocol)
