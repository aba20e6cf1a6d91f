# APDU builders, the key commands, PIN blocks and data chunking.
vokt_library(vokt_keyaccess_commands apdu.cpp apduhelper.cpp keycommand.cpp)
target_link_libraries(vokt_keyaccess_commands PUBLIC vokt_keyaccess_channel vokt_foundation)
