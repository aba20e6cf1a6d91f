# The emulated USB device of the virtual key.
vokt_test(vokt_keysim_usb_transfers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_transfers_test.cpp
  LIBS vokt_keysim_usb)

# A plain libusb host program, run as a child of vokt-keysim by the end-to-end tests.
add_executable(usb_test_client ${CMAKE_CURRENT_LIST_DIR}/usb_test_client.cpp)
target_link_libraries(usb_test_client PRIVATE PkgConfig::LIBUSB)
vokt_warnings(usb_test_client)
