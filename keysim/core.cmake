# The virtual key itself: bulk-only framing in, responses out. Needs OpenSSL only, none of our libraries.
vokt_library(vokt_keysim_core
  bulk_only.cpp
  key_channel.cpp
  key_files.cpp
  key_material.cpp
  maker_key.cpp
  openssl_util.cpp
  pin_state.cpp
  virtual_key.cpp
)
target_link_libraries(vokt_keysim_core PUBLIC OpenSSL::Crypto Threads::Threads)
