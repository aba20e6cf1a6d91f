# The emulated USB device that carries the virtual key, and the program that runs it.
vokt_library(vokt_keysim_usb
  ${CMAKE_CURRENT_LIST_DIR}/usb_descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_transfers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_device.cpp)
target_link_libraries(vokt_keysim_usb PUBLIC PkgConfig::UMOCKDEV Threads::Threads)

