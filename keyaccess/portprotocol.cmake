# The message-port protocol functions shared by the monitor and its clients.
vokt_library(vokt_portprotocol portprotocol.cpp)
target_link_libraries(vokt_portprotocol PUBLIC vokt_bytes vokt_crypto)
